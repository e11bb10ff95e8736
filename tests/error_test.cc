/*
 * Checks how error values are joined, compared and turned into text. A join drops empty errors but
 * keeps the nesting it was given, so its member list shows the structure, while its text and the
 * walk over leaves run through nested joins in order. The later tests cover the text built from an
 * operation, a path and a system error number.
 */
#include "drawio/error.h"

#include <errno.h>

#include <gtest/gtest.h>

namespace pagecast::drawio {
namespace {

TEST(JoinErrors, DropsEmptyAndFlattensNested) {
  EXPECT_FALSE(JoinErrors({}));
  EXPECT_FALSE(JoinErrors({Error(), Error()}));

  const Error a = TextError("a");
  const Error inner = JoinErrors({TextError("b"), Error(), TextError("c")});
  // Four inputs leave three members: the empty error goes and inner stays one member, though it
  // adds two lines to the text.
  const Error joined = JoinErrors({Error(), a, inner, TextError("d")});
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined.Text(), "a\nb\nc\nd");
  ASSERT_EQ(joined.Members().size(), 3u);
  EXPECT_TRUE(joined.Members()[0].SameAs(a));
  EXPECT_EQ(joined.Members()[1].Text(), "b\nc");

  std::string lines;
  joined.ForEachLeaf([&](const Error& e) {
    lines += '[';
    lines += e.Text();
    lines += ']';
  });
  EXPECT_EQ(lines, "[a][b][c][d]");

  // One member left is still a join of one, with that member's text.
  const Error single = JoinErrors({Error(), a});
  EXPECT_EQ(single.Text(), "a");
  EXPECT_EQ(single.Members().size(), 1u);
}

TEST(Error, IsLooksThroughJoins) {
  // Both errors carry the same text on purpose, so a comparison by text would wrongly match a with
  // b.
  const Error a = TextError("x");
  const Error b = TextError("x");
  EXPECT_TRUE(a.Is(a));
  EXPECT_FALSE(a.Is(b)) << "plain errors match only themselves";
  EXPECT_FALSE(a.Is(Error()));
  EXPECT_FALSE(Error().Is(a));
  EXPECT_TRUE(JoinErrors({b, JoinErrors({a})}).Is(a));
  EXPECT_FALSE(JoinErrors({b}).Is(a));
}

TEST(PathError, Text) {
  EXPECT_EQ(PathError("stat", "missing.drawio", ENOENT).Text(),
            "stat missing.drawio: no such file or directory");
  EXPECT_EQ(PathError("open", "dir/ f", "not a regular file").Text(),
            "open dir/ f: not a regular file");
  const Error e = PathError("read", "x", EISDIR);
  ASSERT_NE(e.Record<PathErr>(), nullptr);
  EXPECT_EQ(e.Record<PathErr>()->errnum, EISDIR);
}

TEST(ErrnoText, StandardDescriptionsInLowerCase) {
  struct Case {
    int errnum;
    const char* want;
  };
  // The plain numbers follow Linux numbering. Zero, negative and unknown numbers have no
  // description and fall back to "errno N" with the sign kept.
  const Case cases[] = {
      {1, "operation not permitted"},
      {2, "no such file or directory"},
      {5, "input/output error"},
      {7, "argument list too long"},
      {8, "exec format error"},
      {11, "resource temporarily unavailable"},
      {12, "cannot allocate memory"},
      {13, "permission denied"},
      {20, "not a directory"},
      {21, "is a directory"},
      {22, "invalid argument"},
      {23, "too many open files in system"},
      {24, "too many open files"},
      {26, "text file busy"},
      {36, "file name too long"},
      {40, "too many levels of symbolic links"},
      {75, "value too large for defined data type"},
      {EREMOTEIO, "remote I/O error"},
      {EDOTDOT, "RFS specific error"},  // an abbreviation keeps its case
      {0, "errno 0"},
      {4242, "errno 4242"},
      {-3, "errno -3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errnum);
    EXPECT_EQ(ErrnoText(c.errnum), c.want);
  }
}

}  // namespace
}  // namespace pagecast::drawio
