/*
 * Tests ParseArgs and Usage in process, without starting the program. Tables of argument lists go
 * through Parse, which runs ParseArgs on a fresh set of options and hands back everything it
 * filled in. One table expects a refusal and compares its whole message, the other expects success
 * and looks at the remaining inputs and the stored values. The last test compares the usage text
 * with a stored copy, so wording, layout and line count are all fixed.
 */
#include <gtest/gtest.h>

#include "cli/options.h"
#include "tests/test_util.h"

namespace pagecast::cli {
namespace {

using Strings = std::vector<std::string>;

// Joins the two objects ParseArgs fills through its parameters with the result it returns, so that
// a check can look at all three after one call.
struct Parsed {
  drawio::Options opts;
  Flags flags;
  ParsedArgs out;
};

// Builds a new Parsed for each call, so no switch set by one case can still be on in the next. The
// members start with the defaults of their own types, and the checks for untouched options rely on
// those.
Parsed Parse(const Strings& args) {
  Parsed p;
  p.out = ParseArgs(args, p.opts, p.flags);
  return p;
}

// Each command line must be refused with exactly this message. An unknown name is printed with one
// dash even when two were typed, as "--out=x" gives "-out", while a syntax error repeats the
// argument as it stands. The pair "-h", "-x" shows that a help request does not end the reading.
TEST(ParseArgs, BadCommandLines) {
  struct Case {
    Strings args;
    std::string message;
  };
  // The numeric cases separate two reasons. 18446744073709551616 is 2 to the power 64, one more
  // than a uint64_t can hold, so it is out of range. 99999999999999999999x is also too large, but
  // its stray letter wins and gives a parse error. "09" fails because a leading zero selects
  // octal, where 9 is no digit.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-v"}, "flag provided but not defined: -v"},
      {{"-rt"}, "flag provided but not defined: -rt"},
      {{"--out=x"}, "flag provided but not defined: -out"},
      {{"-oout"}, "flag provided but not defined: -oout"},
      {{"-H"}, "flag provided but not defined: -H"},
      {{"-h", "-x"}, "flag provided but not defined: -x"},
      {{"---x"}, "bad flag syntax: ---x"},
      // Typed names are printed as typed, line breaks and all.
      {{"-a\nb\r"}, "flag provided but not defined: -a\nb\r"},
      {{"--help\n"}, "flag provided but not defined: -help\n"},
      {{"---\r"}, "bad flag syntax: ---\r"},
      {{"-\x1b[31m"}, "flag provided but not defined: -\x1b[31m"},
      // %q quotes the value; the reason shows the text as stored.
      {{"-f", "pdf\n"},
       "invalid value \"pdf\\n\" for flag -f: unsupported format: 'pdf\n'"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-o"}, "flag needs an argument: -o"},
      {{"--format"}, "flag needs an argument: -format"},
      {{"-X=yes"}, "invalid boolean value \"yes\" for -X: parse error"},
      {{"-X="}, "invalid boolean value \"\" for -X: parse error"},
      {{"--recursive=\xff\t"},
       "invalid boolean value \"\\xff\\t\" for -recursive: parse error"},
      {{"-f", "PNG"},
       "invalid value \"PNG\" for flag -f: unsupported format: 'PNG'"},
      {{"-f", "gif"},
       "invalid value \"gif\" for flag -f: unsupported format: 'gif'"},
      {{"--format=gif"},
       "invalid value \"gif\" for flag -format: unsupported format: 'gif'"},
      {{"-f="}, "invalid value \"\" for flag -f: unsupported format: ''"},
      {{"-q", "abc"}, "invalid value \"abc\" for flag -q: parse error"},
      {{"-q", "-1"}, "invalid value \"-1\" for flag -q: parse error"},
      {{"-q", "+5"}, "invalid value \"+5\" for flag -q: parse error"},
      {{"-q", "09"}, "invalid value \"09\" for flag -q: parse error"},
      {{"-q", "0x"}, "invalid value \"0x\" for flag -q: parse error"},
      {{"-q", "1__0"}, "invalid value \"1__0\" for flag -q: parse error"},
      {{"-q="}, "invalid value \"\" for flag -q: parse error"},
      {{"--width", " 1"}, "invalid value \" 1\" for flag -width: parse error"},
      {{"-q", "18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -q: value out of "
       "range"},
      {{"-b", "0x1_0000_0000_0000_0000"},
       "invalid value \"0x1_0000_0000_0000_0000\" for flag -b: value out of "
       "range"},
      {{"-q", "99999999999999999999x"},
       "invalid value \"99999999999999999999x\" for flag -q: parse error"},
      {{"-s", "1.5"}, "invalid value \"1.5\" for flag -s: parse error"},
      {{"-q", "1e3"}, "invalid value \"1e3\" for flag -q: parse error"},
      // Reading stops at the first bad argument.
      {{"-f", "gif", "-x", "---"},
       "invalid value \"gif\" for flag -f: unsupported format: 'gif'"},
  };
  for (const Case& c : cases) {
    // Without the trace a failure would show two messages but not which row of the table produced
    // them.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Parsed p = Parse(c.args);
    EXPECT_TRUE(p.out.bad);
    EXPECT_EQ(p.out.message, c.message);
  }
}

// Each command line must be accepted. A case lists the inputs that should be left over, in order,
// and a function that looks at the options it cares about.
TEST(ParseArgs, AcceptedForms) {
  struct Case {
    Strings args;
    Strings inputs;
    // Receives the whole Parsed, so one case can check options and flags together. An empty
    // function means that acceptance and the inputs are all that is tested.
    std::function<void(const Parsed&)> check;
  };
  const Case cases[] = {
      {{}, {}, [](const Parsed& p) { EXPECT_FALSE(p.flags.help); }},
      {{"-o", "-r", "a.drawio"},
       {"a.drawio"},
       [](const Parsed& p) {
         // A flag that needs a value takes the next argument whatever it looks like, so "-r"
         // becomes the output name here and does not switch recursion on.
         EXPECT_EQ(p.opts.Output, "-r");
         EXPECT_FALSE(p.opts.Recursive);
       }},
      {{"-X", "false", "a.drawio"},
       {"false", "a.drawio"},
       [](const Parsed& p) { EXPECT_TRUE(p.opts.EnableXvfb); }},
      {{"-X=true", "-X=false"},
       {},
       [](const Parsed& p) { EXPECT_FALSE(p.opts.EnableXvfb); }},
      // A repeated switch stays on; an attached value can turn it off.
      {{"-r", "-r", "-X=true", "-X"},
       {},
       [](const Parsed& p) {
         // A bare switch sets the value to true and does not toggle it: after "-X=true" a second
         // "-X" leaves it on.
         EXPECT_TRUE(p.opts.Recursive && p.opts.EnableXvfb);
       }},
      {{"-r", "--recursive=false"},
       {},
       [](const Parsed& p) { EXPECT_FALSE(p.opts.Recursive); }},
      {{"--enable-xvfb=T", "-t=1", "-e=TRUE", "-u=True", "-r=t"},
       {},
       [](const Parsed& p) {
         // Five spellings of true are covered, one per switch: T, 1, TRUE, True and t.
         EXPECT_TRUE(p.opts.EnableXvfb && p.opts.Transparent &&
                     p.opts.EmbedDiagram && p.opts.Uncompressed &&
                     p.opts.Recursive);
       }},
      {{"-h=false"}, {}, [](const Parsed& p) { EXPECT_FALSE(p.flags.help); }},
      {{"-help=true", "in"},
       {"in"},
       [](const Parsed& p) { EXPECT_TRUE(p.flags.help); }},
      {{"-V", "-I"},
       {},
       [](const Parsed& p) {
         EXPECT_TRUE(p.flags.version && p.flags.ignoreErrors);
       }},
      {{"-q", "0x5A", "-b", "017", "-s", "0b101", "--width", "1_000",
        "--height", "18446744073709551615"},
       {},
       [](const Parsed& p) {
         // The prefix chooses the base: 0x5A is 5 * 16 + 10 = 90, 017 is octal 8 + 7 = 15, 0b101
         // is 4 + 1 = 5. A single underscore between digits is skipped, so 1_000 is 1000.
         EXPECT_EQ(p.opts.Quality, 90u);
         EXPECT_EQ(p.opts.Border, 15u);
         EXPECT_EQ(p.opts.Scale, 5u);
         EXPECT_EQ(p.opts.Width, 1000u);
         // The largest value that fits, one below the number refused as out of range in the table
         // of bad command lines.
         EXPECT_EQ(p.opts.Height, UINT64_MAX);
       }},
      {{"-q=0X_ff", "-b=0o17", "-s=0", "--width=0_7"},
       {},
       [](const Parsed& p) {
         // An underscore may also follow the prefix directly, as in 0X_ff. In 0_7 the leading zero
         // itself is the octal prefix, which gives 7.
         EXPECT_EQ(p.opts.Quality, 255u);
         EXPECT_EQ(p.opts.Border, 15u);
         EXPECT_EQ(p.opts.Scale, 0u);
         EXPECT_EQ(p.opts.Width, 7u);
       }},
      {{"-o", "a", "--output", "b", "-f", "png", "-f", "svg"},
       {},
       [](const Parsed& p) {
         // Short and long names write to the same option, and the last value given wins.
         EXPECT_EQ(p.opts.Output, "b");
         EXPECT_EQ(p.opts.Format.String(), "svg");
       }},
      {{"-f", "png", "-f", "bmp"},
       {},
       [](const Parsed&) {}},  // checked below: bad
      {{"-o="}, {}, [](const Parsed& p) { EXPECT_EQ(p.opts.Output, ""); }},
      {{"-o=a=b", "-A", "--"},
       {},
       [](const Parsed& p) {
         // The argument is split at its first "=", so the value may contain more of them. "-A"
         // takes the "--" as its value, which therefore does not end the flags here.
         EXPECT_EQ(p.opts.Output, "a=b");
         EXPECT_EQ(p.opts.Application, "--");
       }},
      {{"a.drawio", "-f", "png"},
       {"a.drawio", "-f", "png"},
       [](const Parsed& p) { EXPECT_EQ(p.opts.Format.String(), ""); }},
      {{"--", "-x.drawio"}, {"-x.drawio"}, [](const Parsed&) {}},
      {{"-r", "--", "--", "-r"},
       {"--", "-r"},
       [](const Parsed& p) { EXPECT_TRUE(p.opts.Recursive); }},
      {{"-"}, {"-"}, [](const Parsed&) {}},
      {{"", "-r"},
       {"", "-r"},
       [](const Parsed& p) { EXPECT_FALSE(p.opts.Recursive); }},
      {{"--remove-page-suffix", "--embed-svg-images", "--crop",
        "--enable-plugins"},
       {},
       [](const Parsed& p) {
         // These long names are given without a value and must each turn on their own option.
         EXPECT_TRUE(p.opts.RemovePageSuffix && p.opts.EmbedSvgImages &&
                     p.opts.Crop && p.opts.EnablePlugins);
       }},
      {{"--application", "/opt/x y", "--output", std::string(100000, 'o'),
        "in"},
       {"in"},
       [](const Parsed& p) {
         // A value keeps its spaces, and one of 100000 characters arrives at full length.
         EXPECT_EQ(p.opts.Application, "/opt/x y");
         EXPECT_EQ(p.opts.Output.size(), 100000u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Parsed p = Parse(c.args);
    // This one row of the table is meant to fail, so it is picked out by its arguments and leaves
    // the loop before the checks for success. The first "-f" has already stored png when "bmp" is
    // refused, and the refused value must not replace it.
    if (c.args == Strings{"-f", "png", "-f", "bmp"}) {
      EXPECT_TRUE(p.out.bad);
      EXPECT_EQ(p.opts.Format.String(), "png");
      continue;
    }
    EXPECT_FALSE(p.out.bad) << p.out.message;
    // Reading of flags ends at the first argument that is not one, or after "--". What follows is
    // an input even if it starts with a dash, and a lone "-" or an empty argument counts as an
    // input too.
    EXPECT_EQ(p.out.inputs, c.inputs);
    c.check(p);
  }
}

// Compares the generated usage text with the stored copy byte for byte, so a changed option
// description needs the same change in usage.txt.
TEST(Usage, MatchesTheFixedCopy) {
  const std::string want = testing::ReadFile(PAGECAST_TEST_DATA "/usage.txt");
  // Stops on an empty text, because the comparisons below would then only repeat that the copy was
  // not read.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(Usage("pagecast"), want);
  const std::string other = Usage("/usr/local/bin/pagecast");
  // Cuts the text before its first line break to look at the heading alone. The program name is
  // printed as given, with its folders, and not shortened to the last part.
  EXPECT_EQ(other.substr(0, other.find('\n')),
            "Usage of /usr/local/bin/pagecast:");
  // Fixes the number of lines in the stored copy itself, so a line added to both the copy and the
  // code still fails here until this number is changed.
  EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), 61);
}

}  // namespace
}  // namespace pagecast::cli
