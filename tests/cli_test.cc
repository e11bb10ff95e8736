// The built pagecast binary: what it prints where, and its exit status.

#include <gtest/gtest.h>

#include "drawio/quote.h"
#include "tests/process_util.h"

namespace pagecast {
namespace {

using testing::RunProcess;

// Read while the program's globals are being set up, before a test runs, and then shared by the
// tests below through UsageAs.
const std::string kUsage = testing::ReadFile(PAGECAST_TEST_DATA "/usage.txt");

// Replaces the first line of the stored usage and keeps the rest, starting with the line break
// that find returns. A text without a line break would make substr throw, since npos lies past its
// end.
std::string UsageAs(const std::string& invocation) {
  return "Usage of " + invocation + ":" + kUsage.substr(kUsage.find('\n'));
}

// Status 2 goes with a command line that cannot be read, 1 with one that names no input, and 0
// with help or version. Help wins over version when both are given, and an error wins over both.
TEST(Binary, EntrySequence) {
  const std::string bin = PAGECAST_BIN;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string version =
      std::string(PAGECAST_APPNAME) + " " + PAGECAST_VERSION + "\n";
  const Case cases[] = {
      {{}, 1, "", UsageAs(bin)},
      {{"-h"}, 0, "", UsageAs(bin)},
      {{"--help", "in.drawio"}, 0, "", UsageAs(bin)},
      {{"-help=true"}, 0, "", UsageAs(bin)},
      {{"-h=false"}, 1, "", UsageAs(bin)},
      {{"-V"}, 0, version, ""},
      {{"--version", "missing.drawio"}, 0, version, ""},
      {{"-V", "-h"}, 0, "", UsageAs(bin)},
      {{"-V", "-x"},
       2,
       "",
       "flag provided but not defined: -x\n" + UsageAs(bin)},
      {{"-h", "-x"},
       2,
       "",
       "flag provided but not defined: -x\n" + UsageAs(bin)},
      {{"-q", "-1"},
       2,
       "",
       "invalid value \"-1\" for flag -q: parse error\n" + UsageAs(bin)},
      {{"-X=\x1b\xc2\xa0"},
       2,
       "",
       "invalid boolean value \"\\x1b\\u00a0\" for -X: parse error\n" +
           UsageAs(bin)},
      {{"-o"}, 2, "", "flag needs an argument: -o\n" + UsageAs(bin)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The program prints the name it was started under, which is this full path, so the expected
    // usage is built from the same string.
    std::vector<std::string> argv = {bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = RunProcess(argv, "", {"PATH=/nonexistent"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Binary, HostileArgumentsAreOnlyArguments) {
  const std::string bin = PAGECAST_BIN;
  // Holds the bytes 1 to 255. Zero is left out because it ends an argument when a process is
  // started.
  std::string every;
  for (int c = 1; c < 256; ++c) {
    every += static_cast<char>(c);
  }
  const std::string huge(100000,
                         'A');  // under the kernel's limit for one argument
  const std::string usage = UsageAs(bin);
  struct Case {
    std::string arg;
    int status;
    std::string err;
  };
  // The character "=" has the code 61 and the bytes start at 1, so it sits at index 60. Taking '='
  // - 1 = 60 characters gives the part before it, which is the whole flag name. The "-o=" case is
  // a valid flag without any input, hence status 1 and the usage alone.
  const Case cases[] = {
      // The name runs up to the first "=" and is printed as typed.
      {"-" + every, 2,
       "flag provided but not defined: -" + every.substr(0, '=' - 1) + "\n" +
           usage},
      {"--" + huge, 2,
       "flag provided but not defined: -" + huge + "\n" + usage},
      {"-o=" + every, 1, usage},
      {"-X=" + every, 2,
       "invalid boolean value " + drawio::Quote(every) +
           " for -X: parse error\n" + usage},
  };
  for (const Case& c : cases) {
    const auto r = RunProcess({bin, c.arg}, "", {"PATH=/nonexistent"});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Binary, ClosedOutputIsIgnored) {
  const std::string bin = PAGECAST_BIN;
  // A pipe whose reader is gone: the version request still ends with 0.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Closed before the fork, so the child does not inherit a reading end. An open copy there would
  // keep the pipe alive and the write would succeed.
  close(fds[0]);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    execl(bin.c_str(), bin.c_str(), "-V", nullptr);
    // Reached only if execl fails. The status 127 then fails the check for 0, and _exit leaves
    // without running the test program's own exit handlers in the child.
    _exit(127);
  }
  close(fds[1]);
  int st = 0;
  waitpid(pid, &st, 0);
  // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default. Such a
  // death would show here as an ending that is not a normal exit.
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
}  // namespace pagecast
