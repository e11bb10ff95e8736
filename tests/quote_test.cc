/*
 * Checks the exact text that three quoting functions give: one escapes a string between double
 * quotes, one makes a single shell word, and one joins such words with spaces. Two tables pair an
 * input with the text wanted for it. The last test builds on the second, since its joined line is
 * made of the same single words.
 */
#include "drawio/quote.h"

#include <gtest/gtest.h>

namespace pagecast::drawio {
namespace {

TEST(Quote, EscapesWhatIsNotPrintable) {
  struct Case {
    const char* name;
    // A std::string and not a pointer, so that the NUL case keeps its length of 2 bytes.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "drawio", R"("drawio")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"tab and newline", "a\tb\nc", R"("a\tb\nc")"},
      {"the other named escapes", "\a\b\f\r\v", R"("\a\b\f\r\v")"},
      {"escape character", "\x1b[0m", R"("\x1b[0m")"},
      {"NUL and DEL", std::string("\0\x7f", 2), R"("\x00\x7f")"},
      {"invalid byte",
       "a\xff"
       "b",
       R"("a\xffb")"},
      {"truncated sequence", "\xe2\x82", R"("\xe2\x82")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"no-break space",
       "a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},
      {"soft hyphen", "\xc2\xad", R"("\u00ad")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"non-ASCII letters", "Página ページ 第", "\"Página ページ 第\""},
      {"symbol above U+FFFF", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"tag character above U+FFFF", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"replacement character itself", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(ShellQuote, GivesOneWordThatKeepsEveryByte) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Inside single quotes a shell has no escape, so it's closes the quotes, adds \' and opens them
  // again.
  const Case cases[] = {
      {"a.drawio", "a.drawio"},     {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},       {"", "''"},
      {"$HOME", "'$HOME'"},         {"-x:y=z,@%+", "-x:y=z,@%+"},
      {"new\nline", "'new\nline'"}, {"\xff", "'\xff'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShellQuote(c.text), c.want) << c.text;
  }
}

TEST(ShellWords, QuotesEachWordAndKeepsEmptyOnes) {
  EXPECT_EQ(ShellWords({}), "");
  const std::vector<std::string> words = {"drawio", "", "a b", "it's"};
  EXPECT_EQ(ShellWords(words), "drawio '' 'a b' 'it'\\''s'");
}

}  // namespace
}  // namespace pagecast::drawio
