// Batch export: all the pages of a file in one draw.io start, through the
// launcher directly and through pagecast-plan's manifests with real ninja.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <set>

#include "tests/process_util.h"

namespace pagecast {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::ReadFile;
using Strings = std::vector<std::string>;

class Batch : public testing::BinaryTest {
 protected:
  Batch() : tmpdir_(tmp_.Mkdir("tmp")) { InstallFake(); }

  // The folder the programs make their temporary folders in.
  Strings Env(const Strings& more) const {
    // The caller's settings go after the defaults. PlacesResultsAcrossFileSystems uses this to
    // pass a TMPDIR of its own.
    Strings e = {"TMPDIR=" + tmpdir_, "FAKE_DRAWIO_WRITE=page",
                 std::string("PAGECAST_DRAWIO=") + bin_ + "/drawio"};
    e.insert(e.end(), more.begin(), more.end());
    return e;
  }
  // The pages are a flat list of position, output, position, output. The input is the relative
  // name a.drawio, so a test writes that file first unless it wants it missing. The "--" is always
  // added here, so a test of a command line without one has to build its arguments itself.
  ProcessResult RunBatch(const Strings& pages, const Strings& common,
                         const Strings& env = {}) const {
    Strings argv = {PAGECAST_ADAPTER, "--batch", "a.drawio"};
    argv.insert(argv.end(), pages.begin(), pages.end());
    argv.push_back("--");
    argv.insert(argv.end(), common.begin(), common.end());
    return RunIn(argv, Env(env));
  }
  bool TmpEmpty() const { return fs::is_empty(tmpdir_); }

  std::string tmpdir_;
};

// Page names that are awkward in a shell, in ninja or as a path. "bad \xff" is not valid UTF-8,
// and "dir/sub" puts its output one folder deeper, at out/a-dir/sub.png.
const Strings kNames = {"plain",       "two words", "$x:y|z", "quo'te",
                        "caf\xc3\xa9", "bad \xff",  "dir/sub"};

TEST_F(Batch, ExportsEveryPageInOneStart) {
  Write("a.drawio", Doc(kNames));
  Strings pages;
  for (size_t i = 0; i < kNames.size(); ++i) {
    pages.push_back(std::to_string(i));
    pages.push_back("out/a-" + kNames[i] + ".png");
  }
  const std::string info = tmp_ / "info";
  const auto r =
      RunBatch(pages, {"--format", "png"}, {"FAKE_DRAWIO_INFO=" + info});
  EXPECT_EQ(r.status, 0) << r.err;
  // This has to stop the test on failure, because Records()[0] is read further down.
  ASSERT_EQ(Records().size(), 1u) << "one start";
  for (size_t i = 0; i < kNames.size(); ++i) {
    EXPECT_EQ(ReadFile(work_ + "/out/a-" + kNames[i] + ".png"),
              "page " + kNames[i] + "\n")
        << kNames[i];
  }
  // draw.io saw our names only, never the pages' own.
  const Strings files = testing::InfoValues(ReadFile(info), "file");
  const std::set<std::string> seen(files.begin(), files.end());
  std::set<std::string> want;
  for (size_t i = 0; i < kNames.size(); ++i) {
    want.insert("page-" + std::to_string(i) + ".drawio");
  }
  // An exact match: seven pages give page-0.drawio to page-6.drawio and no other file.
  EXPECT_EQ(seen, want);
  const Strings run = Records()[0];
  // The names must not show up in the arguments either, so the output paths asked for can't be
  // handed to draw.io as they are.
  for (const std::string& a : run) {
    for (const std::string& n : kNames) {
      EXPECT_EQ(a.find(n), std::string::npos) << a;
    }
  }
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(Batch, NamesThePagesThatDidNotComeOut) {
  Write("a.drawio", Doc({"good", "bad one", "fine"}));
  // An older output at the path of the page that will fail, to see that a failed export neither
  // removes nor overwrites it.
  Write("out/a-bad one.pdf", "left from before");
  // draw.io says "Export failed" for one file and, before 2026, exits 0.
  const auto r = RunBatch({"0", "out/a-good.pdf", "1", "out/a-bad one.pdf", "2",
                           "out/a-fine.pdf", "7", "out/a-none.pdf"},
                          {}, {"FAKE_DRAWIO_FAIL_ON=bad"});
  // Two pages fail for different reasons: draw.io writes nothing for page 1, and page 7 is past
  // the end of a 3-page file. The launcher has to notice the first by the missing output, since
  // the exit status of draw.io does not tell. The other pages are still put in place.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("out/a-bad one.pdf: page 1 of a.drawio: no output was "
                       "written\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("out/a-none.pdf: page 7 of a.drawio: the file has 3 "
                       "pages\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(work_ + "/out/a-bad one.pdf"), "left from before");
  EXPECT_EQ(ReadFile(work_ + "/out/a-fine.pdf"), "page fine\n");
  EXPECT_TRUE(TmpEmpty());

  // draw.io's own failure status passes through.
  EXPECT_EQ(RunBatch({"0", "x.pdf"}, {}, {"FAKE_DRAWIO_EXIT=3"}).status, 3);
  // A bad batch is the launcher's own failure, and says what is wrong.
  const std::pair<Strings, std::string> bad[] = {
      {{"x", "out.pdf", "--"},
       "want a page position and an output path, not \"x\""},
      {{"0", "--"}, "position 0 has no output path"},
      {{"0"}, "position 0 has no output path"},
      {{"1", "", "--"}, "position 1 has no output path"},
      {{"0", "o.pdf"}, "the arguments for every page must follow \"--\""},
  };
  for (const auto& [args, message] : bad) {
    // Built by hand, since RunBatch would add the "--" that some of these cases leave out.
    Strings argv = {PAGECAST_ADAPTER, "--batch", "a.drawio"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto refused = RunIn(argv, Env({}));
    // 125 marks a refusal by the launcher itself, apart from 1 for pages that did not come out and
    // from the statuses passed on from draw.io.
    EXPECT_EQ(refused.status, 125) << args[0];
    EXPECT_EQ(refused.err,
              "pagecast-drawio-adapter: --batch: " + message + "\n");
  }
  EXPECT_EQ(RunBatch({"0", "x.pdf"}, {"--output", "y"}).status, 125);
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(Batch, EveryOutputAskedForGetsItsPage) {
  Write("a.drawio", Doc({"P0", "P1", "P2"}));
  // The same page for several outputs, in any order; position 3 of a
  // 3-page file is past its end.
  const std::string log = tmp_ / "runs.log";
  // Page 0 is asked for three times but has to be exported in the one start, and its result ends
  // up at all three paths. The position past the end fails alone: the status is 1, yet the other
  // four outputs are written.
  const auto r = RunBatch({"0", "first.png", "1", "one.png", "0", "second.png",
                           "0", "sub/third.png", "3", "past.png"},
                          {"--format", "png"}, {"PAGECAST_DRAWIO_LOG=" + log});
  EXPECT_EQ(r.status, 1);
  for (const char* out : {"first.png", "second.png", "sub/third.png"}) {
    EXPECT_EQ(ReadFile(work_ + "/" + out), "page P0\n") << out;
  }
  EXPECT_EQ(ReadFile(work_ + "/one.png"), "page P1\n");
  EXPECT_EQ(r.err,
            "pagecast-drawio-adapter: past.png: page 3 of a.drawio: the file "
            "has 3 pages\n");
  EXPECT_FALSE(fs::exists(work_ + "/past.png"));
  EXPECT_EQ(Records().size(), 1u) << "one start";
  // The run's record names every output asked for, with its page.
  const std::string record = ReadFile(log);
  // The lines keep the order of the command line and include the output that failed. The match
  // runs from a line break to "took: ", so a missing, extra or reordered output line would break
  // it.
  EXPECT_NE(record.find("\noutput: first.png page 0\n"
                        "output: one.png page 1\n"
                        "output: second.png page 0\n"
                        "output: sub/third.png page 0\n"
                        "output: past.png page 3\n"
                        "took: "),
            std::string::npos)
      << record;
  EXPECT_TRUE(TmpEmpty());

  // Repeating a page is no error by itself, and it works for a batch that leaves out the pages
  // before it.
  EXPECT_EQ(RunBatch({"2", "a.png", "2", "b.png"}, {"--format", "png"}).status,
            0);
  EXPECT_EQ(ReadFile(work_ + "/a.png"), "page P2\n");
  EXPECT_EQ(ReadFile(work_ + "/b.png"), "page P2\n");
}

TEST_F(Batch, TheTimeLimitIsOnePerPage) {
  Write("a.drawio", Doc({"P0", "P1", "P2", "P3"}));
  // Four pages of 250 ms each under a limit of 0.6 s a page.
  auto r = RunBatch({"0", "a.png", "1", "b.png", "2", "c.png", "3", "d.png"},
                    {"--format", "png"},
                    {"PAGECAST_DRAWIO_TIMEOUT=0.6", "FAKE_DRAWIO_PAGE_MS=250"});
  // Together the pages take about 1 s, more than a single limit of 0.6 s but well under the 2.4 s
  // that four pages are allowed. Success shows that the limit grew with the number of pages.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(work_ + "/d.png"), "page P3\n");
  // A batch that hangs is ended at the limit of its pages, and leaves no
  // output and no temporary folder.
  r = RunBatch({"0", "x.png", "1", "y.png"}, {"--format", "png"},
               {"PAGECAST_DRAWIO_TIMEOUT=0.5", "FAKE_DRAWIO_HANG=1"});
  // Two pages at 0.5 s each make the limit of 1 s that the message names. A run ended for time has
  // the status 124.
  EXPECT_EQ(r.status, 124);
  EXPECT_NE(r.err.find("time limit of 1 s passed: the run was ended\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(work_ + "/x.png"));
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(Batch, PlacesResultsAcrossFileSystems) {
  // The temporary folders on another file system than the outputs, so
  // that each result is copied over, not moved.
  const std::string shm = "/dev/shm";
  struct stat a {
  }, b{};
  // The test means something just when the two paths are on different devices, because a rename
  // fails between file systems and the launcher then has to copy. It is skipped where /dev/shm is
  // missing, not writable or on the same device as the outputs.
  if (stat(shm.c_str(), &a) != 0 || stat(work_.c_str(), &b) != 0 ||
      a.st_dev == b.st_dev || access(shm.c_str(), W_OK) != 0) {
    GTEST_SKIP() << shm << " is not a writable file system of its own";
  }
  std::string other = shm + "/pagecast-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs the string's own buffer, and afterwards the
  // string holds the real path.
  ASSERT_NE(mkdtemp(other.data()), nullptr);
  Write("a.drawio", Doc({"P0", "P1"}));
  const auto r = RunBatch({"0", "out/a.png", "1", "out/b.png", "0", "c.png"},
                          {"--format", "png"}, {"TMPDIR=" + other});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(work_ + "/out/a.png"), "page P0\n");
  EXPECT_EQ(ReadFile(work_ + "/out/b.png"), "page P1\n");
  EXPECT_EQ(ReadFile(work_ + "/c.png"), "page P0\n");
  // Nothing half-placed beside the outputs, nothing left behind.
  for (const auto& e : fs::recursive_directory_iterator(work_)) {
    // Searching backwards from position 0 can match just at the start, so this tests for the
    // prefix. A file named that way would be a copy that was never renamed to its final name.
    EXPECT_EQ(e.path().filename().string().rfind(".pagecast-", 0),
              std::string::npos)
        << e.path();
  }
  // Looked up before the folder is removed and checked after, so that a failing test still cleans
  // up /dev/shm, which is outside the test's own folder.
  const bool empty = fs::is_empty(other);
  fs::remove_all(other);
  EXPECT_TRUE(empty) << "a temporary folder was left";
}

TEST_F(Batch, ABrokenFileStartsNothingAndLeavesNothing) {
  // XML that is cut off, text that is not XML, and an empty file. Each has to be refused before
  // draw.io is started.
  for (const char* broken :
       {"<mxfile><diagram name=\"x\">", "not xml at all", ""}) {
    SCOPED_TRACE(broken);
    Write("a.drawio", broken);
    const auto r = RunBatch({"0", "x.png"}, {"--format", "png"});
    EXPECT_EQ(r.status, 1);
    // The error has to name the input file. The status is 1, as for a page that fails, not the 125
    // of a bad command line.
    EXPECT_NE(r.err.find("a.drawio: "), std::string::npos) << r.err;
    EXPECT_TRUE(Records().empty()) << "draw.io was started";
    EXPECT_TRUE(TmpEmpty()) << "a temporary folder was left";
  }
  // A missing input ends like a broken one, with status 1 and no folder left.
  fs::remove(work_ + "/a.drawio");
  EXPECT_EQ(RunBatch({"0", "x.png"}, {}).status, 1);
  EXPECT_TRUE(TmpEmpty()) << "a temporary folder was left";
}

TEST_F(Batch, LeavesNothingBehindWhenInterrupted) {
  Write("a.drawio", Doc({"P1", "P2"}));
  const std::string info = tmp_ / "info";
  const auto run =
      StartIn({PAGECAST_ADAPTER, "--batch", "a.drawio", "0", "a.pdf", "1",
               "b.pdf", "--"},
              Env({"FAKE_DRAWIO_HANG=1", "FAKE_DRAWIO_INFO=" + info}));
  testing::AwaitInfo(info, "helper");
  // The signal goes to the launcher alone, not to a process group, so the launcher has to end what
  // it started.
  kill(run.pid, SIGINT);
  const auto r = testing::Finish(run);
  // The launcher must die of the signal after cleaning up, not exit with a status. A shell or
  // ninja above it can then tell that it was interrupted.
  EXPECT_EQ(r.signal, SIGINT) << r.err;
  EXPECT_TRUE(TmpEmpty()) << "a temporary folder was left";
  EXPECT_FALSE(fs::exists(work_ + "/a.pdf"));
}

// The stand-in's folder export, which the tests above rely on, is
// draw.io's: regular files not named ".*", OUTPUT/<stem>.<format>, a failed
// file named and passed over, exit 0.
TEST_F(Batch, TheStandInExportsAFolderAsDrawioDoes) {
  // Of the four entries in the folder just x.drawio should give an output: y.v2.drawio is made to
  // fail, .hidden.drawio starts with a dot and sub.drawio is a directory.
  Write("in/x.drawio", Doc({"X"}));
  Write("in/y.v2.drawio", Doc({"Y broken"}));
  Write("in/.hidden.drawio", Doc({"H"}));
  tmp_.Mkdir("work/in/sub.drawio");
  tmp_.Mkdir("work/out");
  const auto r = RunIn({bin_ + "/drawio", "--format", "svg", "--output", "out",
                        "--export", "in"},
                       Env({"FAKE_DRAWIO_FAIL_ON=broken"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Error: Export failed: in/y.v2.drawio\n");
  std::set<std::string> outs;
  for (const auto& e : fs::directory_iterator(work_ + "/out")) {
    outs.insert(e.path().filename());
  }
  EXPECT_EQ(outs, std::set<std::string>{"x.svg"});
  EXPECT_EQ(ReadFile(work_ + "/out/x.svg"), "page X\n");
}

// Adds pagecast-plan and ninja to the fixture: a test writes a manifest with Plan, runs ninja on
// it, and counts the draw.io starts that followed.
class BatchBuild : public Batch {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/ninja")) {
      GTEST_SKIP() << "ninja is not installed (Debian package ninja-build)";
    }
  }
  ProcessResult Plan(const Strings& args) const {
    Strings argv = {PAGECAST_PLAN};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunIn(argv, Env({}));
  }
  // Counts the starts since the last call, then deletes the log so that the next count begins at
  // zero. Calling it twice in a row gives 0 the second time, so each step of a test has to call it
  // once.
  size_t Starts() const {
    const size_t n = Records().size();
    fs::remove(log_);
    return n;
  }
};

TEST_F(BatchBuild, OneStartPerFileAndTheSameBytesAsPerPage) {
  // Three files of four pages: 12 starts when each page has its own run, 3 when each file is a
  // batch.
  for (int f = 0; f < 3; ++f) {
    Write("d/f" + std::to_string(f) + ".drawio",
          Doc({"A", "b c", "$d", "e/f"}));
  }
  // What per-page runs write, through pagecast itself.
  ASSERT_EQ(RunIn({PAGECAST_BIN, "-o", "per-page", "d"}, Env({})).status, 0);
  EXPECT_EQ(Starts(), 12u);

  auto plan =
      Plan({"--manifest", "build.ninja", "--batch", "-o", "batch", "d"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  auto r = RunIn({"/usr/bin/ninja", "-j8"}, Env({}));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Starts(), 3u);
  // Counted so that an empty or partly filled per-page folder can't pass the comparison by giving
  // the loop nothing to compare.
  size_t outputs = 0;
  for (const auto& e : fs::recursive_directory_iterator(work_ + "/per-page")) {
    if (e.is_regular_file()) {
      const std::string rel = fs::relative(e.path(), work_ + "/per-page");
      EXPECT_EQ(ReadFile(work_ + "/batch/" + rel), ReadFile(e.path())) << rel;
      ++outputs;
    }
  }
  EXPECT_EQ(outputs, 12u);

  // A changed file: one start for its pages.
  Write("d/f1.drawio", Doc({"A", "b c", "$d", "e/f", "new"}));
  r = RunIn({"/usr/bin/ninja", "-j8"}, Env({}));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Starts(), 1u);
  // Plan is not called again after the page was added, so this output can appear just if the ninja
  // run brings the manifest up to date first.
  EXPECT_EQ(ReadFile(work_ + "/batch/f1-new.pdf"), "page new\n");
  EXPECT_TRUE(TmpEmpty());

  // With -e a copy would embed only its page: one run per page.
  plan =
      Plan({"--manifest", "build.ninja", "--batch", "-e", "-o", "embed", "d"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  ASSERT_EQ(RunIn({"/usr/bin/ninja"}, Env({})).status, 0);
  // f1 has five pages by now and the other two files four each, so one run per page makes 13
  // starts, in spite of --batch.
  EXPECT_EQ(Starts(), 13u);
}

// File names that shells and ninja treat specially, in batch edges as in
// per-page ones.
TEST_F(BatchBuild, TakesHostileFileNames) {
  // Between them these hold the characters ninja reads specially ($, :, |, # and the space), shell
  // quotes, a tilde, a glob, a command separator, a backtick and a byte that is not valid UTF-8. A
  // page name with a $ puts one in the output paths as well.
  const Strings files = {
      "a b$:|#",    "quo'te",          "~x", "*", "semi;colon",
      "back`tick`", "caf\xc3\xa9 \xff"};
  for (const std::string& f : files) {
    Write("d/" + f + ".drawio", Doc({"one", "two $x"}));
  }
  const auto plan =
      Plan({"--manifest", "build.ninja", "--batch", "-o", "out", "d"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  const auto r = RunIn({"/usr/bin/ninja", "-j4"}, Env({}));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Starts(), files.size()) << "one start per file";
  for (const std::string& f : files) {
    EXPECT_EQ(ReadFile(work_ + "/out/" + f + "-one.pdf"), "page one\n") << f;
    EXPECT_EQ(ReadFile(work_ + "/out/" + f + "-two $x.pdf"), "page two $x\n")
        << f;
  }
  EXPECT_TRUE(TmpEmpty());
  // Nothing changed, nothing runs.
  EXPECT_EQ(RunIn({"/usr/bin/ninja"}, Env({})).status, 0);
  EXPECT_EQ(Starts(), 0u);
}

TEST_F(BatchBuild, JsonNamesTheBatchGroups) {
  Write("d/a.drawio", Doc({"1", "2"}));
  Write("d/b.drawio", Doc({"3"}));
  // The wanted text is the group number of each page in order, each followed by a space. With
  // --batch the two pages of a.drawio share group 0 and b.drawio gets 1; with -e each page has a
  // group of its own; without --batch the field is not written at all.
  for (const auto& [args, want] : std::vector<std::pair<Strings, std::string>>{
           {{"--batch", "d"}, "0 0 1 "},
           {{"--batch", "-e", "d"}, "0 1 2 "},
           {{"d"}, ""}}) {
    const auto r = Plan(args);
    std::string groups;
    for (size_t at = 0;
         (at = r.out.find("\"batch\":", at)) != std::string::npos;) {
      // Steps over the 8 characters of "batch": with its quotes and colon, to the value. That ends
      // at the next comma or closing brace, and the following search goes on from the value, so no
      // group is counted twice.
      at += 8;
      groups += r.out.substr(at, r.out.find_first_of(",}", at) - at) + " ";
    }
    EXPECT_EQ(groups, want) << args[0];
  }
}

}  // namespace
}  // namespace pagecast
