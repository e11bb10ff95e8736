/*
 * Checks how the launcher's batch command line is split into a file, pairs of page position and
 * output path, and the arguments common to all pages. ReadBatchArgs returns an empty result for a
 * bad line and puts the reason in the error string passed to it. The tests compare that text
 * whole, so a change of wording has to be made here as well.
 */
#include "cli/batch_args.h"

#include <gtest/gtest.h>

namespace pagecast::cli {
namespace {

using Strings = std::vector<std::string>;

TEST(BatchArgs, ReadsPagesAndTheCommonArguments) {
  std::string error;
  // The first "--" ends the pages, and what follows is kept as it stands, even a second "--". An
  // argument in an output's place is taken as a path although it starts with a dash, as "-y.png"
  // does.
  const auto r =
      ReadBatchArgs({"--batch", "a b.drawio", "0", "x.png", "2", "-y.png", "0",
                     "z.png", "--", "--format", "png", "--"},
                    error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->file, "a b.drawio");
  ASSERT_EQ(r->pages.size(), 3u);
  EXPECT_EQ(r->pages[0].position, 0u);
  EXPECT_EQ(r->pages[0].output, "x.png");
  EXPECT_EQ(r->pages[1].position, 2u);
  EXPECT_EQ(r->pages[1].output, "-y.png");
  EXPECT_EQ(r->pages[2].position, 0u);  // a position may repeat
  EXPECT_EQ(r->pages[2].output, "z.png");
  EXPECT_EQ(r->common, (Strings{"--format", "png", "--"}));

  // A batch without pages or common arguments is valid as long as the "--" is there.
  const auto none = ReadBatchArgs({"--batch", "a.drawio", "--"}, error);
  ASSERT_TRUE(none) << error;
  EXPECT_TRUE(none->pages.empty());
  EXPECT_TRUE(none->common.empty());
}

TEST(BatchArgs, SaysWhatIsWrong) {
  struct Case {
    Strings args;
    std::string error;
  };
  // A position is digits alone, so "-1" and "+1" are refused, as is a number of twenty nines, too
  // large for 64 bits. A "--" in an output's place ends the pages and is not taken as a path. When
  // both the output and the "--" are missing, the output is reported.
  const Case cases[] = {
      {{}, "usage: --batch FILE [POSITION OUTPUT]... -- [ARGUMENT]..."},
      {{"--batch"},
       "usage: --batch FILE [POSITION OUTPUT]... -- [ARGUMENT]..."},
      {{"--export", "a.drawio", "--"},
       "usage: --batch FILE [POSITION OUTPUT]... -- [ARGUMENT]..."},
      {{"--batch", "a.drawio"},
       "--batch: the arguments for every page must follow \"--\""},
      {{"--batch", "a.drawio", "0", "x.png"},
       "--batch: the arguments for every page must follow \"--\""},
      {{"--batch", "a.drawio", "x", "x.png", "--"},
       "--batch: want a page position and an output path, not \"x\""},
      {{"--batch", "a.drawio", "-1", "x.png", "--"},
       "--batch: want a page position and an output path, not \"-1\""},
      {{"--batch", "a.drawio", "+1", "x.png", "--"},
       "--batch: want a page position and an output path, not \"+1\""},
      {{"--batch", "a.drawio", "99999999999999999999", "x.png", "--"},
       "--batch: want a page position and an output path, not "
       "\"99999999999999999999\""},
      {{"--batch", "a.drawio", "0", "--"},
       "--batch: position 0 has no output path"},
      {{"--batch", "a.drawio", "0"}, "--batch: position 0 has no output path"},
      {{"--batch", "a.drawio", "3", "", "--"},
       "--batch: position 3 has no output path"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(ReadBatchArgs(c.args, error));
    EXPECT_EQ(error, c.error);
  }
  // What the batch sets for each page is not the caller's to give.
  for (const char* own : {"--export", "-x", "--output", "-o", "--page-index",
                          "-p", "--output=y.png", "-p=1"}) {
    std::string error;
    // The refused argument stands after two good ones, so looking at the first common argument is
    // not enough. Forms joined with "=" are caught too, and the error quotes them whole.
    EXPECT_FALSE(ReadBatchArgs({"--batch", "a.drawio", "0", "x.png", "--",
                                "--format", "png", own, "v"},
                               error))
        << own;
    EXPECT_EQ(error,
              std::string("--batch: ") + own + " is the batch's own to set");
  }
}

}  // namespace
}  // namespace pagecast::cli
