// The launcher's parts that need no running program: reading versions and
// archives, the version cache, the argument vector and the run records.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "cmd/pagecast-drawio-adapter/arguments.h"
#include "cmd/pagecast-drawio-adapter/release.h"
#include "cmd/pagecast-drawio-adapter/run_log.h"
#include "drawio/file_system.h"
#include "tests/test_util.h"

namespace pagecast::adapter {
namespace {

namespace fs = std::filesystem;
using testing::AsarWithPackage;
using testing::TempDir;
using Strings = std::vector<std::string>;

TEST(Release, ParsesVersionsAndTheirPageCount) {
  struct Case {
    const char* text;
    std::optional<Version> want;
  };
  // Text around the number is skipped, a missing third part counts as 0 and a fourth is dropped. A
  // number without a second part is no version, so neither "27." nor the 33 of "Electron 33" is
  // taken for one.
  const Case cases[] = {
      {"27.0.2", Version{27, 0, 2}},
      {"draw.io 24.7.17\n", Version{24, 7, 17}},
      {"v28.1", Version{28, 1, 0}},
      {"1.2.3.4", Version{1, 2, 3}},
      {"x27.0.2-beta", Version{27, 0, 2}},
      {"Electron 33", std::nullopt},
      {"27.", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseVersion(c.text), c.want) << c.text;
  }
  // The parts are compared from left to right: 26.9.9 is older than 27.0.2 despite its larger
  // later parts, and 27.1.0 is newer despite its smaller last one.
  EXPECT_FALSE(CountsPagesFromOne({26, 9, 9}));
  EXPECT_FALSE(CountsPagesFromOne({27, 0, 1}));
  EXPECT_TRUE(CountsPagesFromOne({27, 0, 2}));
  EXPECT_TRUE(CountsPagesFromOne({27, 1, 0}));
  EXPECT_TRUE(CountsPagesFromOne({30, 0, 0}));
}

TEST(Release, ReadsThePackageVersionOfAnArchive) {
  TempDir dir;
  const std::string pkg = R"({"name":"draw.io","version":"29.0.3"})";
  EXPECT_EQ(
      AsarPackageVersion(dir.Write("good.asar", AsarWithPackage(pkg))).value,
      "29.0.3");

  // The damaged cases begin with cuts of this good archive. Ten bytes are less than its header of
  // four 32-bit words. Without the last five the index is still whole, but the place it gives for
  // package.json reaches past the end of the file.
  const std::string whole = AsarWithPackage(pkg);
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  const Case cases[] = {
      {"short", whole.substr(0, 10), "not an asar archive"},
      {"cut", whole.substr(0, whole.size() - 5), "lie outside the archive"},
      {"text", std::string(64, 'x'), "not an asar archive"},
      {"nopkg",
       testing::AsarArchive("readme", R"({"size":3,"offset":"0"})", "abc"),
       "no package.json in the archive"},
      {"badentry",
       testing::AsarArchive("package.json", R"({"size":"3"})", "abc"),
       "its \"size\" has the wrong type"},
      {"noversion", AsarWithPackage(R"({"name":"draw.io","versio":"1.2.3"})"),
       "package.json has no version"},
  };
  for (const Case& c : cases) {
    const auto r = AsarPackageVersion(dir.Write(c.name, c.bytes));
    // Must hold before the text of the error is looked at.
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_NE(r.err.Text().find(c.message), std::string::npos)
        << c.name << ": " << r.err.Text();
  }

  // A manifest kept outside the archive.
  dir.Write("u.asar.unpacked/package.json", R"({"version":"27.0.2"})");
  // The index only marks the file as unpacked. Its content is then read from the folder named like
  // the archive with ".unpacked" added, where the line above put it.
  const std::string u = dir.Write(
      "u.asar",
      testing::AsarArchive("package.json", R"({"unpacked":true})", ""));
  EXPECT_EQ(AsarPackageVersion(u).value, "27.0.2");
}

TEST(Release, CachesAnswersPerProgramFile) {
  TempDir dir;
  const std::string program = dir.Write("bin/drawio", "#!/bin/sh\n");
  // The folder doesn't exist yet. That the second lookup finds the answer of the first shows that
  // it is made when needed.
  const VersionCache cache(dir / "cache");
  int asked = 0;
  // Counts how often the program would have been started, so the checks on asked tell a cached
  // answer from a new one.
  auto ask = [&]() -> drawio::Result<std::string> {
    ++asked;
    return {"draw.io 27.0.2\n", {}};
  };
  for (int i = 0; i < 2; ++i) {
    const auto r = FindRelease(program, &cache, ask);
    EXPECT_EQ(r.value.version, "27.0.2");
    // The source stays "--version" for the second round too, where the answer comes out of the
    // cache.
    EXPECT_EQ(r.value.source, "--version");
  }
  EXPECT_EQ(asked, 1);

  // A file of another size is another program.
  std::ofstream(program, std::ios::app) << "# updated\n";
  EXPECT_EQ(FindRelease(program, &cache, ask).value.version, "27.0.2");
  EXPECT_EQ(asked, 2);

  // What the installed application records wins, and no one is asked.
  dir.Write("bin/resources/app/package.json", R"({"version":"24.7.17"})");
  // The cache still holds 27.0.2 for this very file, but the record next to the program is looked
  // at first. This way a stored answer can't outweigh what is installed.
  const auto r = FindRelease(program, &cache, ask);
  EXPECT_EQ(r.value.version, "24.7.17");
  EXPECT_EQ(r.value.source, dir / "bin/resources/app/package.json");
  EXPECT_EQ(asked, 2);

  // Without a cache the program is asked every time; a failed answer is
  // an error, not a guess.
  fs::remove_all(dir / "bin/resources");
  auto fails = []() -> drawio::Result<std::string> {
    return {{}, drawio::TextError("drawio --version: exit status 1")};
  };
  EXPECT_TRUE(FindRelease(program, nullptr, fails).err);
  // An answer that succeeds but contains no version is an error just like one that fails.
  auto silent = []() -> drawio::Result<std::string> { return {"\n", {}}; };
  EXPECT_TRUE(FindRelease(program, nullptr, silent).err);
}

// A version kept in a cache that the file size limit cuts short: the
// store says why, with the error of the write that failed, and leaves no
// half-written file.
TEST(Release, ACacheWriteCutShortSaysWhy) {
  TempDir dir;
  const VersionCache cache(dir / "cache");
  // Made before the limit applies, so that the write of the cache file is the step that fails.
  // MakeDirs returns an error, and false means there was none.
  ASSERT_FALSE(drawio::MakeDirs(dir / "cache"));
  const FileKey key{dir / "long/path/to/drawio", 123, 456};
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // The limit and the ignored signal are set in a child, as the test process would otherwise lose
  // the ability to write its own files. The text of the error comes back through the pipe.
  const pid_t pid = fork();
  // SIGXFSZ has to be ignored because by default it ends the process. Ignored, it lets the write
  // fail with EFBIG, which Store can then report.
  if (pid == 0) {
    // Past 16 bytes a write is cut short, and the next one fails.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    setrlimit(RLIMIT_FSIZE, &limit);
    errno = ENOTTY;  // what a stale errno would show
    const std::string text = cache.Store(key, "27.0.2").Text();
    (void)!write(fds[1], text.data(), text.size());
    // _exit skips the exit handlers and the buffered output that the child copied from the test
    // process, which would otherwise run or appear twice.
    _exit(0);
  }
  // The parent's copy must go first, or the loop below would never see the end of the pipe.
  close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_NE(text.find("write "), std::string::npos) << text;
  EXPECT_NE(text.find(": file too large"), std::string::npos) << text;
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(dir / "cache")) {
    // The lock file is expected to stay; anything else in the folder is a remnant of the failed
    // store.
    left += e.path().filename() != "lock";
  }
  EXPECT_EQ(left, 0u) << "a half-written cache file was left";
  EXPECT_FALSE(cache.Find(key));
}

TEST(Arguments, FindsThePositionAndTheOutput) {
  struct Case {
    Strings args;
    std::string position;  // "" for none
    std::string output;
  };
  // The argument after an option is its value even if it looks like an option itself. In the last
  // case --page-index is therefore the name of the output, and no position is found.
  const Case cases[] = {
      {{"--page-index", "3", "--output", "a.png"}, "3", "a.png"},
      {{"-p", "3", "-o", "a.png"}, "3", "a.png"},
      {{"--page-index=3", "--output=a b.png"}, "3", "a b.png"},
      {{"--export", "a.drawio", "--page-index"}, "", ""},  // no value
      {{"--output", "--page-index", "x"}, "", "--page-index"},
  };
  for (const Case& c : cases) {
    const DrawioArgs d = ReadDrawioArgs(c.args);
    EXPECT_EQ(d.pageIndex ? d.Value(*d.pageIndex) : "", c.position);
    EXPECT_EQ(d.output ? d.Value(*d.output) : "", c.output);
  }
  DrawioArgs d = ReadDrawioArgs({"--page-index=3", "--enable-plugins"});
  // The value is replaced in the spelling it came in, so the joined form remains one argument.
  d.SetValue(*d.pageIndex, "4");
  EXPECT_EQ(d.args, (Strings{"--page-index=4", "--enable-plugins"}));
  EXPECT_TRUE(d.enablePlugins);
  EXPECT_FALSE(d.noSandbox);

  // Text that is not a plain number is handed back as it is, and so is 18446744073709551615, the
  // largest 64-bit value (2^64 - 1): adding one would wrap it round to 0.
  for (const auto& [from, to] :
       std::vector<std::pair<std::string, std::string>>{
           {"0", "1"},
           {"41", "42"},
           {"x1", "x1"},
           {"", ""},
           {"-1", "-1"},
           {"18446744073709551615", "18446744073709551615"}}) {
    EXPECT_EQ(NextPosition(from), to) << from;
  }
}

TEST(RunLog, RecordsCanBeReadAndPasted) {
  // The empty braces are the outputs, and the empty text is standard output. The last two numbers
  // are the bytes not kept of standard output and of standard error, here 0 and 10.
  RunRecord r{{"drawio", "--export", "my file.drawio"},
              {},
              1.5,
              "exit status 0",
              "",
              "first\nsecond",
              0,
              10};
  const std::string text = FormatRecord(r);
  EXPECT_EQ(text.rfind("== ", 0), 0u);
  EXPECT_NE(text.find("\nargv: drawio --export 'my file.drawio'\n"
                      "took: 1.500 s\n"
                      "outcome: exit status 0\n"
                      "stderr: first\n"
                      "stderr: second\n"
                      "stderr: [10 more bytes not kept]\n"),
            std::string::npos)
      << text;
  // What is empty gets no line at all, not a line without a value.
  EXPECT_EQ(text.find("stdout:"), std::string::npos);
  EXPECT_EQ(text.find("output:"), std::string::npos);

  // The outputs asked for, with their pages in a batch.
  RunRecord batch = r;
  // Page 0 is a page like any other and must be shown; the absent value is what leaves the word
  // out.
  batch.outputs = {{"out/a b.png", std::nullopt}, {"p-0.png", 0}, {"x", 12}};
  EXPECT_NE(FormatRecord(batch).find("\nargv: drawio --export 'my file.drawio'"
                                     "\noutput: 'out/a b.png'\n"
                                     "output: p-0.png page 0\n"
                                     "output: x page 12\n"
                                     "took: 1.500 s\n"),
            std::string::npos)
      << FormatRecord(batch);

  TempDir dir;
  ASSERT_FALSE(AppendRecord(dir / "log", r));
  ASSERT_FALSE(AppendRecord(dir / "log", r));
  // Twice the size of one record means the second was added after the first and did not replace
  // it.
  EXPECT_EQ(testing::ReadFile(dir / "log").size(), 2 * text.size());
  // The log's folder is not created: a path without one gives an error.
  EXPECT_TRUE(AppendRecord(dir / "no/such/folder/log", r));
}

}  // namespace
}  // namespace pagecast::adapter
