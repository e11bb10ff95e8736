// End to end: the built pagecast with the stand-in draw.io on the search
// path, its recorded argument vectors, the report and the exit status.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <set>

#include "tests/process_util.h"

namespace pagecast {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::ReadRecords;
using testing::RunProcess;
using testing::TempDir;
using Strings = std::vector<std::string>;

// Adds a listing of folders to the shared fixture. A test usually writes diagrams into the working
// folder, installs the fake application, runs the program and then reads back the argument vectors
// that the fake recorded.
class EndToEnd : public testing::BinaryTest {
 protected:
  // Every folder under the working folder, relative to it.
  std::set<std::string> Folders() {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(work_)) {
      // The iterator does not enter linked folders, but is_directory follows a link and would
      // still count the link itself, so links are left out here.
      if (e.is_directory() && !e.is_symlink()) {
        out.insert(fs::relative(e.path(), work_).string());
      }
    }
    return out;
  }
};

// Checks the full command for each page when draw.io is started through xvfb-run, and the folders
// made for the output.
TEST_F(EndToEnd, RecursivePngThroughXvfbRun) {
  InstallFake("xvfb-run");
  Write("docs/a.drawio", Doc({"Page-1", "Page-2"}));
  Write("docs/net/b.drawio", Doc({"Main"}));
  const auto r = Run({"-r", "-f", "png", "-X", "docs"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const Strings head = {"xvfb-run", "-a",  "-l",          "drawio",
                        "--format", "png", "--page-index"};
  // Puts together the expected vector of one page. The three switches at the end come after the
  // file name and belong to the runs with -X.
  auto cmd = [&](const char* index, const char* out, const char* file) {
    Strings v = head;
    v.insert(v.end(), {index, "--output", out, "--export", file,
                       "--disable-gpu", "--headless", "--no-sandbox"});
    return v;
  };
  // The order is part of the check: pages in file order, and the files of a folder before those in
  // net. The index starts again at 0 in each file.
  EXPECT_EQ(Records(),
            (std::vector<Strings>{
                cmd("0", "export/a-Page-1.png", "docs/a.drawio"),
                cmd("1", "export/a-Page-2.png", "docs/a.drawio"),
                cmd("0", "export/net/b-Main.png", "docs/net/b.drawio")}));
  EXPECT_EQ(Folders(), (std::set<std::string>{"docs", "docs/net", "export",
                                              "export/net"}));
}

// No fake is installed here, so looking up drawio fails after both inputs have been examined.
TEST_F(EndToEnd, ReportOfTheMissingApplication) {
  Write("docs/a.drawio", Doc({"Page-1"}));
  Write("docs/notes.txt", "");
  const auto r = Run({"missing.drawio", "docs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // One "Error: " heads the whole report and each problem follows on its own line. The empty
  // notes.txt gives "Invalid xml", and the failed lookup comes last.
  EXPECT_EQ(r.err,
            "Error: stat missing.drawio: no such file or directory\n"
            "Invalid xml\n"
            "exec: \"drawio\": executable file not found in $PATH\n");
  EXPECT_EQ(Folders(), (std::set<std::string>{"docs"}))
      << "a failed lookup creates nothing";

  // With -I the same problems change neither the status nor the output.
  const auto ignored = Run({"-I", "missing.drawio", "docs"});
  EXPECT_EQ(ignored.status, 0);
  EXPECT_EQ(ignored.err, "");
}

TEST_F(EndToEnd, SuccessIsSilentAndIgnoreErrorsStillRunsEverything) {
  InstallFake();
  Write("a.drawio", Doc({"P1", "P2", "P3"}));
  const auto ok = Run({"--remove-page-suffix", "a.drawio"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.err + ok.out, "");
  ASSERT_EQ(Records().size(), 3u);

  // Each started command adds its record to the same log, so without this the count below would be
  // 6 and not 3.
  fs::remove(log_);
  // Every page fails with status 4, yet all three commands must still be started.
  const auto ignored = Run({"-I", "a.drawio"}, {"FAKE_DRAWIO_EXIT=4"});
  EXPECT_EQ(ignored.status, 0);
  EXPECT_EQ(ignored.err, "");
  EXPECT_EQ(Records().size(), 3u);

  // Here just the page P2 fails. Its status is reported once, and the program ends with its own
  // status 1, not with 4.
  const auto failed = Run({"a.drawio"}, {"FAKE_DRAWIO_EXIT=P2=4"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "Error: exit status 4\n");
}

TEST_F(EndToEnd, SuffixRemovalAndMirroredOutput) {
  InstallFake();
  Write("in/one.drawio", Doc({"Only"}));
  Write("in/two.drawio", Doc({"A", "B"}));
  Write("in/sub/deep/x.drawio", Doc({"P"}));
  const auto r = Run({"--remove-page-suffix", "-r", "-o", "out/", "in"});
  EXPECT_EQ(r.err, "");
  Strings outputs;
  for (const Strings& rec : Records()) {
    // Without --format the vector is drawio, --page-index, the index, --output, the output path,
    // --export and the input, so the output is at 4 and the input at 6. The at call throws on a
    // shorter record instead of reading past it.
    outputs.push_back(rec.at(4));
  }
  // The page name is dropped only for files with a single page. The two pages of two.drawio keep
  // theirs, or both would be written to out/two.pdf. The folder sub takes its place in name order
  // between the files.
  EXPECT_EQ(outputs, (Strings{"out/one.pdf", "out/sub/deep/x.pdf",
                              "out/two-A.pdf", "out/two-B.pdf"}));
  EXPECT_EQ(Folders(),
            (std::set<std::string>{"in", "in/sub", "in/sub/deep", "out",
                                   "out/sub", "out/sub/deep"}));
}

// Names that begin with a dash get "./" in front, so that draw.io cannot take them for options.
// Other names are passed without it.
TEST_F(EndToEnd, DotInputAndDashNames) {
  InstallFake();
  Write("a.drawio", Doc({"Page-1"}));
  Write("-x.drawio", Doc({"Page-1"}));
  const auto r = Run({"."});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Records(), (std::vector<Strings>{
                           {"drawio", "--page-index", "0", "--output",
                            "export/-x-Page-1.pdf", "--export", "./-x.drawio"},
                           {"drawio", "--page-index", "0", "--output",
                            "export/a-Page-1.pdf", "--export", "a.drawio"}}));
  fs::remove(log_);
  // "-out" is the value of -o, and "--" lets the next name be an input although it starts with a
  // dash.
  const auto named = Run({"-o", "-out", "--", "-x.drawio"});
  EXPECT_EQ(named.err, "");
  EXPECT_EQ(Records().at(0).at(4), "./-out/-x-Page-1.pdf");
  EXPECT_EQ(Records().at(0).at(6), "./-x.drawio");
  // The added "./" does not change which folder is made.
  EXPECT_TRUE(fs::is_directory(work_ + "/-out"));
}

// A page name becomes part of the output path, so it can lead out of the folder. In
// "export/a-../../../q.pdf" the part "a-.." is an ordinary name. The first ".." cancels it and the
// second cancels "export", which leaves "q.pdf" outside. With one ".." fewer the path ends at
// "export/q.pdf" and is allowed.
TEST_F(EndToEnd, TraversalRefusedOtherPagesExported) {
  InstallFake();
  Write("a.drawio", Doc({"first", "../../../q", "../../q", "sub/p"}));
  const auto r = Run({"a.drawio"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: page \"../../../q\" of a.drawio: output path "
            "\"export/a-../../../q.pdf\" lies "
            "outside the output folder \"export\"\n");
  Strings outputs;
  for (const Strings& rec : Records()) {
    // Joins page index and output path. The index 1 is missing from the result because the refused
    // page keeps its number and the later pages are not renumbered.
    outputs.push_back(rec.at(2) + " " + rec.at(4));
  }
  EXPECT_EQ(outputs, (Strings{"0 export/a-first.pdf", "2 export/q.pdf",
                              "3 export/a-sub/p.pdf"}));
  EXPECT_EQ(Folders(), (std::set<std::string>{"export", "export/a-sub"}));
}

// All inputs are planned before a command is started, so the exit status of good.drawio, the first
// input, comes last in the report. An empty file gives "Invalid xml", and one that breaks off
// inside its markup gives "EOF".
TEST_F(EndToEnd, ReportOrderPlanningThenRuns) {
  InstallFake();
  Write("good.drawio", Doc({"P"}));
  Write("empty.drawio", "");
  Write("cut.drawio", "<mxfile><diagram name='x'>");
  const auto r =
      Run({"good.drawio", "missing.drawio", "empty.drawio", "cut.drawio"},
          {"FAKE_DRAWIO_EXIT=3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: stat missing.drawio: no such file or directory\nInvalid "
            "xml\nEOF\nexit status 3\n");
  EXPECT_EQ(Records().size(), 1u);
}

// A regular file stands where a parent folder is needed, so mkdir fails. The message appears three
// times, once for each page: two of a.drawio and one of b.drawio.
TEST_F(EndToEnd, OutputFolderThatCannotBeMade) {
  InstallFake();
  Write("a.drawio", Doc({"P1", "P2"}));
  Write("b.drawio", Doc({"Q"}));
  Write("blocked", "a file where the output folder should go");
  const auto r = Run({"-o", "blocked/out", "a.drawio", "b.drawio"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "Error: mkdir blocked: not a directory\nmkdir blocked: not a directory\n"
      "mkdir blocked: not a directory\n");
  EXPECT_TRUE(Records().empty()) << "no command was started";
}

// A linked folder named on the command line is scanned. The same kind of link met during a scan is
// not entered and counts as an invalid file, while a link to a file is read like the file.
TEST_F(EndToEnd, SymbolicLinks) {
  InstallFake();
  Write("real/a.drawio", Doc({"P"}));
  Write("scan/file.drawio", Doc({"F"}));
  fs::create_directory_symlink(work_ + "/real", work_ + "/linked");
  fs::create_directory_symlink(work_ + "/real", work_ + "/scan/dirlink");
  fs::create_symlink(work_ + "/real/a.drawio", work_ + "/scan/filelink.drawio");
  const auto r = Run({"linked", "scan"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Invalid xml\n")
      << "a link to a folder inside a scanned folder";
  Strings exported;
  for (const Strings& rec : Records()) {
    exported.push_back(rec.at(6));
  }
  EXPECT_EQ(exported, (Strings{"linked/a.drawio", "scan/file.drawio",
                               "scan/filelink.drawio"}));
}

// Opening a pipe without a writer can wait forever, and reading /dev/zero never ends. The run has
// to finish with a report on such entries and still export the two real diagrams.
TEST_F(EndToEnd, EntriesThatMustNotBlock) {
  InstallFake();
  Write("d/a.drawio", Doc({"P"}));
  Write("d/z.drawio", Doc({"Q"}));
  ASSERT_EQ(::mkfifo((work_ + "/d/fifo").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", work_ + "/d/zero");
  fs::create_symlink(work_ + "/d/fifo", work_ + "/d/fifolink");
  fs::create_symlink("nowhere", work_ + "/d/dangling");
  fs::create_symlink("loop2", work_ + "/d/loop1");
  fs::create_symlink("loop1", work_ + "/d/loop2");
  // A socket file, bound under a short name in the working folder.
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = work_ + "/d/sock";
  // The strict comparison leaves room for the closing NUL, which the zeroed structure already
  // supplies since only the path's own bytes are copied.
  ASSERT_LT(sockPath.size(), sizeof(addr.sun_path));
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  // Binding creates the socket file. Nothing listens on it, as it only has to be there for the
  // scan.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Inside a scanned folder such entries are refused unopened. Named on the
  // command line they are read as files, with the system's own reasons: the
  // pipe without a writer opens at once and is empty.
  const auto r = Run({"d", "/dev/null", "d/fifo", "d/fifolink", "d/sock"});
  ::close(s);
  EXPECT_EQ(r.status, 1);
  // The first seven lines come from scanning d, in name order. The three "Invalid xml" lines are
  // /dev/null, the pipe and the link to it, all read as empty, and the last line is the socket
  // named directly.
  EXPECT_EQ(r.err,
            "Error: open d/dangling: no such file or directory\n"
            "open d/fifo: not a regular file\n"
            "open d/fifolink: not a regular file\n"
            "open d/loop1: too many levels of symbolic links\n"
            "open d/loop2: too many levels of symbolic links\n"
            "open d/sock: not a regular file\n"
            "open d/zero: not a regular file\n"
            "Invalid xml\n"
            "Invalid xml\n"
            "Invalid xml\n"
            "open d/sock: no such device or address\n");
  EXPECT_EQ(Records().size(), 2u) << "the diagram files are still exported";
}

TEST_F(EndToEnd, ExportsInsideTheScannedTreeAreNotReadAgain) {
  // The stand-in writes a file at each output path, so that a second run
  // would meet the first one's outputs if it entered the output folder.
  InstallFake();
  Write("docs/a.drawio", Doc({"P"}));
  const Strings env = {"FAKE_DRAWIO_WRITE=1"};
  // Runs the same command twice with one emptied log. An output taken as input in the second run
  // would add records, so exactly 2 are expected for the single page.
  auto twice = [&](const Strings& args) {
    SCOPED_TRACE(::testing::PrintToString(args));
    fs::remove(log_);
    for (int round = 0; round < 2; ++round) {
      const auto r = Run(args, env);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    }
    EXPECT_EQ(Records().size(), 2u) << "one page, once per run";
  };
  twice({"-r", "-f", "xml", "."});  // the default export/ below "."
  fs::remove_all(work_ + "/export");
  // The link is made before its target exists and starts to work once the next call has created
  // docs/img.
  fs::create_directory_symlink("docs/img", work_ + "/img-link");
  twice({"-r", "-f", "xml", "-o", "docs/img", "docs"});
  twice({"-r", "-f", "xml", "-o", "./docs/img/", "docs"});
  // The three calls name one folder in different ways, so the output folder has to be recognised
  // even when its spelling differs or a link leads to it.
  twice({"-r", "-f", "xml", "-o", "img-link", "docs"});
}

// Well-formed markup without an mxfile element has no pages and is passed over in silence. An
// empty file is not markup at all and is reported.
TEST_F(EndToEnd, MarkupWithoutMxfile) {
  InstallFake();
  Write("pics/logo.svg",
        "<svg xmlns='http://www.w3.org/2000/svg'><rect/></svg>");
  const auto quiet = Run({"pics"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  Write("pics/empty", "");
  const auto r = Run({"pics"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Invalid xml\n");
  EXPECT_TRUE(Records().empty());
}

// Uses the installed xvfb-run and not a fake one, to see that the application really gets a
// display.
TEST_F(EndToEnd, RealXvfbRunGivesTheApplicationADisplay) {
  if (!fs::exists("/usr/bin/xvfb-run")) {
    GTEST_SKIP() << "xvfb-run is not installed (Debian package xvfb)";
  }
  Write("a.drawio", Doc({"P"}));
  const std::string info = tmp_ / "info";
  const auto r =
      Run({"-X", "-A", FAKE_DRAWIO, "a.drawio"},
          {"FAKE_DRAWIO_INFO=" + info, "DISPLAY", "HOME=" + tmp_.path()});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  // The record starts with the application and not with xvfb-run, since only the fake application
  // writes records here. The three switches at the end are still passed on.
  EXPECT_EQ(recs[0], (Strings{FAKE_DRAWIO, "--page-index", "0", "--output",
                              "export/a-P.pdf", "--export", "a.drawio",
                              "--disable-gpu", "--headless", "--no-sandbox"}));
  const std::string got = testing::ReadFile(info);
  // Only the leading colon of the display name is checked, because xvfb-run -a picks a free number
  // itself.
  EXPECT_NE(got.find("display=:"), std::string::npos) << got;
}

}  // namespace
}  // namespace pagecast
