/*
 * Runs real child processes to check program lookup, process start, the text for each way of
 * ending, and plans run in sequence. The fixture moves into a temporary folder, copies a test
 * program there and steers it through FAKE_DRAWIO_ variables that the child inherits. What the
 * child saw comes back through a log of argument records or an info file, which the tests read
 * after the run. The working folder and the environment belong to the whole process, so these
 * tests depend on running one after another.
 */
#include "drawio/execution.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "drawio/file_system.h"
#include "drawio/plan.h"
#include "drawio/signal_name.h"
#include "tests/test_util.h"

namespace pagecast::drawio {
namespace {

using testing::OpenDescriptors;
using testing::ReadFile;
using testing::ReadRecords;
using testing::ScopedEnv;
using testing::TempDir;
using Strings = std::vector<std::string>;

class ExecutionTest : public ::testing::Test {
 protected:
  // Relative names such as ./x depend on this change of folder. TearDown goes back before the
  // fixture's members are destroyed, so the process is no longer inside the temporary folder when
  // tmp_ ends.
  void SetUp() override {
    ASSERT_EQ(::getcwd(oldCwd_, sizeof oldCwd_), oldCwd_);
    ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(oldCwd_), 0); }

  // A copy of the stand-in at `rel`, with the given mode.
  std::string Install(const std::string& rel, mode_t mode = 0755) {
    // For "bin/drawio" the parent is bin. For a bare "drawio" it is the empty string, and the copy
    // lands directly in the temporary folder, where ./drawio finds it.
    const std::string path =
        tmp_.Mkdir(std::filesystem::path(rel).parent_path().string()) + "/" +
        std::filesystem::path(rel).filename().string();
    // The copy takes over the source's permissions, so the mode is set afterwards. That is how a
    // test gets a copy without x bits.
    std::filesystem::copy_file(
        FAKE_DRAWIO, path, std::filesystem::copy_options::overwrite_existing);
    ::chmod(path.c_str(), mode);
    return path;
  }

  // Lookup and run in one step. An empty string means success, because a failed lookup, a failed
  // start and a bad exit each give text.
  std::string Run(const std::string& program, Strings args = {}) {
    return RunCommand(NewCommand(program, std::move(args))).Text();
  }

  // A plan of one page per output name, all of one file, run by `program`.
  static Plan PlanOf(const std::string& program, const Strings& outputs) {
    // The shared leading arguments are null here, so a run's record is the program, --page-index,
    // the index, --output, the output path, and then these two. The output path is therefore at
    // position 4.
    auto file = std::make_shared<const PlannedFile>(
        PlannedFile{"in.drawio", nullptr, {"--export", "in.drawio"}});
    Plan plan;
    for (size_t i = 0; i < outputs.size(); ++i) {
      plan.AddPage(file, program, i, "p", outputs[i], nullptr);
    }
    return plan;
  }

  // Declaration order matters: log_ is built from tmp_, and logEnv_ from log_.
  TempDir tmp_;
  std::string log_ = tmp_ / "log";
  ScopedEnv logEnv_{"FAKE_DRAWIO_LOG", log_.c_str()};
  char oldCwd_[4096] = {};
};

TEST_F(ExecutionTest, LookupOnThePath) {
  Install("bin/drawio");
  Install("other/drawio");
  tmp_.Mkdir("dirs/drawio");       // a folder is passed over
  Install("noexec/drawio", 0644);  // so is a file without x bits
  Install("cwd-relative/drawio");
  const std::string b = tmp_ / "bin";
  const std::string o = tmp_ / "other";

  struct Case {
    std::string path;
    std::string wantPath;  // empty: the lookup fails with wantErr
    std::string wantErr;
  };
  const std::string notFound =
      "exec: \"drawio\": executable file not found in $PATH";
  const std::string relative =
      "exec: \"drawio\": cannot run executable found relative to current "
      "directory";
  // The third row passes over a folder and a file without x bits before it finds other/drawio. In
  // the last row the relative entry matches first, and that ends the search with an error although
  // bin, next in line, holds a usable program.
  const Case cases[] = {
      {b, b + "/drawio", ""},
      {b + "/", b + "/drawio", ""},
      {tmp_ / "dirs" + ":" + tmp_ / "noexec" + ":" + o, o + "/drawio", ""},
      {"/nonexistent:" + b + ":" + o, b + "/drawio", ""},
      {"", "", notFound},
      {tmp_ / "dirs", "", notFound},
      {"cwd-relative:" + b, "", relative},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // PATH has to be set before NewCommand, which does the lookup and keeps the result in the
    // command.
    ScopedEnv path("PATH", c.path.c_str());
    const Command cmd = NewCommand("drawio", {});
    EXPECT_EQ(cmd.Program, "drawio");
    if (c.wantPath.empty()) {
      EXPECT_EQ(cmd.LookupError.Text(), c.wantErr);
      // Running a command whose lookup failed reports that same error, without a start.
      EXPECT_EQ(Run("drawio"), c.wantErr);
    } else {
      EXPECT_FALSE(cmd.LookupError) << cmd.LookupError.Text();
      EXPECT_EQ(cmd.Path, c.wantPath);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(log_)) << "nothing was started";
}

TEST_F(ExecutionTest, EmptyEntriesStandForTheWorkingFolder) {
  Install("drawio");  // in the working folder
  Install("bin/drawio");
  const std::string b = tmp_ / "bin";
  const std::string relative =
      "exec: \"drawio\": cannot run executable found relative to current "
      "directory";
  // A leading colon makes an empty first entry, which means the working folder, just as "." and
  // "./" do. With b + "::x" the bin folder comes first and matches, so the empty entry after it
  // does no harm.
  for (const std::string& path :
       {":" + b, "." + std::string(":") + b, b + "::x", std::string("./")}) {
    SCOPED_TRACE(path);
    ScopedEnv env("PATH", path.c_str());
    EXPECT_EQ(NewCommand("drawio", {}).LookupError.Text(),
              path == b + "::x" ? "" : relative);
  }
  {
    // An unset PATH has no entries at all. It is not the same as one empty entry, so the copy in
    // the working folder is not found.
    ScopedEnv unset("PATH", nullptr);
    EXPECT_EQ(NewCommand("drawio", {}).LookupError.Text(),
              "exec: \"drawio\": executable file not found in $PATH");
  }
}

TEST_F(ExecutionTest, QuotesTheProgramName) {
  ScopedEnv path("PATH", "/nonexistent");
  // The name in the message is escaped: the tab becomes \t and each quote gets a backslash.
  EXPECT_EQ(
      Run("draw\tio \"x\""),
      "exec: \"draw\\tio \\\"x\\\"\": executable file not found in $PATH");
}

TEST_F(ExecutionTest, NameWithSlashIsNotLookedUp) {
  ScopedEnv path("PATH", "");
  // A slash in the name skips the lookup, so a missing file is no lookup error. It shows only when
  // the start is tried.
  EXPECT_FALSE(NewCommand("./x", {}).LookupError);
  EXPECT_EQ(Run("./x"), "fork/exec ./x: no such file or directory");
  // The file is there now but has no x bits, so the error changes from not found to permission
  // denied.
  tmp_.Write("x", "#!/bin/sh\n");
  EXPECT_EQ(Run("./x"), "fork/exec ./x: permission denied");
  // Executable, but neither a binary nor a script with an interpreter line. The kernel's refusal
  // is reported, with no second try through a shell.
  tmp_.Write("junk", "not a program");
  ::chmod((tmp_ / "junk").c_str(), 0755);
  EXPECT_EQ(Run("./junk"), "fork/exec ./junk: exec format error");
  // The script exists. The kernel gives the same error for a missing interpreter as for a missing
  // file, and the message names the script.
  tmp_.Write("script", "#!/nonexistent/interpreter\n");
  ::chmod((tmp_ / "script").c_str(), 0755);
  EXPECT_EQ(Run("./script"), "fork/exec ./script: no such file or directory");
  Install("drawio");
  // The explicit length keeps the zero byte inside the string. An argument ends at its first zero
  // byte once it reaches the child, so the run is refused instead of passing on just "a". The
  // plain run below shows that the program itself starts.
  EXPECT_EQ(Run("./drawio", {std::string("a\0b", 3)}),
            "fork/exec ./drawio: invalid argument");
  EXPECT_EQ(Run("./drawio"), "");
}

TEST_F(ExecutionTest, ArgumentVectorByteForByte) {
  Install("bin/drawio");
  ScopedEnv path("PATH", (tmp_ / "bin").c_str());
  std::string every;
  // Starts at 1 because a zero byte cannot be part of an argument.
  for (int c = 1; c < 256; ++c) {
    every += static_cast<char>(c);
  }
  // A shell would split, expand or drop several of these. Their unchanged arrival, and the absence
  // of the pwned file, show that none sits between the tool and the program.
  const Strings args = {"--format",       "png", "",   " spaced  ",
                        "$(touch pwned)", "*",   every};
  EXPECT_EQ(Run("drawio", args), "");
  const auto records = ReadRecords(log_);
  ASSERT_EQ(records.size(), 1u);
  Strings want = {"drawio"};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(records[0], want) << "argv[0] is the name, not the path";
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "pwned"));
}

TEST_F(ExecutionTest, PlannedCommandsRunWithTheirSharedParts) {
  const std::string fake = Install("drawio");
  auto head = std::make_shared<const Strings>(Strings{"--format", "png"});
  // The input is stored by its plain name, while its argument carries ./ so that the leading dash
  // is not read as an option.
  auto file = std::make_shared<const PlannedFile>(
      PlannedFile{"-a.drawio", head, {"--export", "./-a.drawio"}});
  Plan plan;
  plan.AddPage(file, fake, 0, "P 1", "export/a-P 1.png", nullptr);
  plan.AddPage(file, fake, 1, "Q", "./-out/a-Q.png", nullptr);
  EXPECT_FALSE(RunSequence(plan));
  // The order is the program, the shared head, the page's own four arguments and then the file's
  // arguments. The program has a slash in its name, so argv[0] is the full path here. Args leaves
  // it out, hence the comparison from the second element on.
  const Strings first = {
      fake,       "--format",         "png",      "--page-index", "0",
      "--output", "export/a-P 1.png", "--export", "./-a.drawio"};
  EXPECT_EQ(ReadRecords(log_).at(0), first);
  EXPECT_EQ(plan.CommandAt(0).Args, Strings(first.begin() + 1, first.end()));
  const PlannedPage page = plan.PageAt(1);
  EXPECT_EQ(page.InputFile, "-a.drawio");
  EXPECT_EQ(page.Index, 1u);
  EXPECT_EQ(page.Name, "Q");
  EXPECT_EQ(page.OutputPath, "-out/a-Q.png") << "without the ./ for draw.io";
}

TEST_F(ExecutionTest, ExitStatusesAndSignals) {
  const std::string fake = Install("drawio");
  struct Case {
    const char* var;
    const char* value;
    std::string want;
  };
  // Exit status 0 is success and gives no text. Signal 34 has no name of its own, so its number is
  // printed.
  const Case cases[] = {
      {"FAKE_DRAWIO_EXIT", "0", ""},
      {"FAKE_DRAWIO_EXIT", "1", "exit status 1"},
      {"FAKE_DRAWIO_EXIT", "255", "exit status 255"},
      {"FAKE_DRAWIO_SIGNAL", "9", "signal: killed"},
      {"FAKE_DRAWIO_SIGNAL", "15", "signal: terminated"},
      {"FAKE_DRAWIO_SIGNAL", "11", "signal: segmentation fault"},
      {"FAKE_DRAWIO_SIGNAL", "34", "signal: signal 34"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    ScopedEnv env(c.var, c.value);
    EXPECT_EQ(Run(fake), c.want);
  }
  // The same signal gave no suffix in the table above. The core dump note is added only when the
  // child's wait status reports one.
  ScopedEnv sig("FAKE_DRAWIO_SIGNAL", "11");
  ScopedEnv core("FAKE_DRAWIO_CORE", "1");
  EXPECT_EQ(Run(fake), "signal: segmentation fault (core dumped)");
}

// These are Linux signal numbers. Names end at 31, and from 32 on the text falls back to the
// number.
TEST(SignalName, Table) {
  EXPECT_EQ(SignalName(1), "hangup");
  EXPECT_EQ(SignalName(5), "trace/breakpoint trap");
  EXPECT_EQ(SignalName(19), "stopped (signal)");
  EXPECT_EQ(SignalName(23), "urgent I/O condition");
  EXPECT_EQ(SignalName(31), "bad system call");
  EXPECT_EQ(SignalName(32), "signal 32");
  EXPECT_EQ(SignalName(64), "signal 64");
}

TEST_F(ExecutionTest, StreamsAreTheNullDeviceAndNothingElseIsInherited) {
  const std::string fake = Install("drawio");
  const std::string info = tmp_ / "info";
  ScopedEnv infoEnv("FAKE_DRAWIO_INFO", info.c_str());
  ScopedEnv read("FAKE_DRAWIO_READ", "1");
  // A descriptor the tool holds without close-on-exec must not reach it.
  const int leaky = ::open("/dev/zero", O_RDONLY);
  // Below 3 it would have taken the place of a standard stream and proved nothing about
  // inheritance.
  ASSERT_GE(leaky, 3);
  EXPECT_EQ(Run(fake), "");
  ::close(leaky);
  const std::string got = ReadFile(info);
  // The newline right after descriptor 2 makes this an exact list: an inherited descriptor would
  // add an entry and break the match.
  EXPECT_NE(got.find("fds=0:/dev/null,1:/dev/null,2:/dev/null\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("stdin=0\n"), std::string::npos) << got;
  EXPECT_NE(got.find("pgid-same=1\n"), std::string::npos) << got;
}

TEST_F(ExecutionTest, FloodedOutputDoesNotHoldTheRunUp) {
  const std::string fake = Install("drawio");
  // A pipe that nobody reads would fill up and block the program for good. The null device takes
  // any amount.
  ScopedEnv flood("FAKE_DRAWIO_FLOOD", "20000000");
  EXPECT_EQ(Run(fake), "");
}

TEST_F(ExecutionTest, WaitsThroughStopAndContinue) {
  const std::string fake = Install("drawio");
  // A stopped child has not ended, so the wait must go on until the real exit, here with status 3.
  ScopedEnv stop("FAKE_DRAWIO_STOP", "1");
  ScopedEnv code("FAKE_DRAWIO_EXIT", "3");
  EXPECT_EQ(Run(fake), "exit status 3");
}

TEST_F(ExecutionTest, EnvironmentPassesWithFirstValueOfADuplicate) {
  ScopedEnv a("PAGECAST_TEST_VAR", "kept");
  // The duplicate is put in the environment by hand: setenv cannot.
  std::string dup = "PAGECAST_TEST_VAR=second";
  // This array borrows the existing strings and dup's buffer, so both must stay alive until
  // environ is put back. The duplicate goes after the original, which makes "kept" the first
  // value.
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    env.push_back(*e);
  }
  env.push_back(dup.data());
  env.push_back(nullptr);
  char** saved = environ;
  environ = env.data();
  const std::string script = tmp_.Write(
      "printenv.sh", "#!/bin/sh\nenv | grep '^PAGECAST_TEST_VAR=' > " +
                         tmp_ / "env.out" + "\n");
  ::chmod(script.c_str(), 0755);
  // The result is kept and checked only after environ is restored, so the borrowed array is in use
  // no longer than the run needs.
  const std::string result = Run(script);
  environ = saved;
  EXPECT_EQ(result, "");
  EXPECT_EQ(ReadFile(tmp_ / "env.out"), "PAGECAST_TEST_VAR=kept\n");
}

TEST_F(ExecutionTest, SequenceRunsEverythingInOrderAndJoinsFailures) {
  const std::string fake = Install("drawio");
  // An empty plan is a success.
  EXPECT_FALSE(RunSequence(Plan()));
  // A value of the form name=number affects just the page with that output name, so one setting
  // can fail a single run within the sequence.
  ScopedEnv code("FAKE_DRAWIO_EXIT", "second=2");
  ScopedEnv sig("FAKE_DRAWIO_SIGNAL", "fourth=9");
  Plan plan = PlanOf(fake, {"first", "second", "third", "fourth"});
  {
    // Each page looks its program up for itself.
    ScopedEnv path("PATH", "");
    auto file = std::make_shared<const PlannedFile>();
    plan.AddPage(file, "drawio", 0, "p", "fifth", nullptr);
  }
  const Error err = RunSequence(plan);
  // A failure does not stop the pages after it. The first and third succeed and add no line, so
  // five pages give three lines in page order.
  EXPECT_EQ(err.Text(),
            "exit status 2\nsignal: killed\nexec: \"drawio\": executable file "
            "not found in $PATH");
  Strings order;
  for (const Strings& r : ReadRecords(log_)) {
    // Position 4 is the output path. The fifth page left no record because its program was not
    // started.
    order.push_back(r.at(4));
  }
  EXPECT_EQ(order, (Strings{"first", "second", "third", "fourth"}));
}

TEST_F(ExecutionTest, DescriptorsStayTheSameOverManyRuns) {
  const std::string fake = Install("drawio");
  ScopedEnv noLog("FAKE_DRAWIO_LOG", nullptr);
  Strings outputs;
  for (int i = 0; i < 50; ++i) {
    outputs.push_back(std::to_string(i));
  }
  const Plan plan = PlanOf(fake, outputs);
  // Counted after the plan is built, so only the runs can change it. One descriptor leaked per run
  // would raise the count by 50.
  const int before = OpenDescriptors();
  EXPECT_FALSE(RunSequence(plan));
  EXPECT_EQ(OpenDescriptors(), before);
  // Compares addresses: two equal copies of the record would not pass.
  EXPECT_EQ(&plan.ProgramAt(0), &plan.ProgramAt(49))
      << "commands of the same program share its record";
}

TEST_F(ExecutionTest, NullDeviceIsClosedBeforeTheWait) {
  // While the program runs, the tool holds no more descriptors than it did
  // before the run: its copies of the three streams are closed already.
  const std::string fake = Install("drawio");
  const std::string info = tmp_ / "info";
  ScopedEnv infoEnv("FAKE_DRAWIO_INFO", info.c_str());
  // Keeps the child busy for a moment. A count taken right at its start could come before the
  // parent has closed its copies.
  ScopedEnv delay("FAKE_DRAWIO_DELAY_MS", "100");
  const int before = OpenDescriptors();
  EXPECT_EQ(Run(fake), "");
  const std::string got = ReadFile(info);
  EXPECT_NE(got.find("parent-fds=" + std::to_string(before) + "\n"),
            std::string::npos)
      << got << " before=" << before;
}

TEST_F(ExecutionTest, OutputFolderIsMadeBeforeTheStartOnly) {
  const std::string fake = Install("drawio");
  Command cmd = NewCommand(fake, {});
  // Setting the folder creates nothing, as the next check shows. RunCommand makes it, parents
  // included, just before the start.
  cmd.OutputDir = "out/sub";
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "out"));
  EXPECT_EQ(RunCommand(cmd).Text(), "");
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "out/sub"));

  ScopedEnv path("PATH", "");
  Command missing = NewCommand("drawio", {});
  missing.OutputDir = "never";
  // The lookup error is returned before the folder is made, so a command that cannot start leaves
  // nothing behind.
  EXPECT_EQ(RunCommand(missing).Text(),
            "exec: \"drawio\": executable file not found in $PATH");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "never"));

  // The argument and the folder both hold a zero byte. The refusal has to come before the folder
  // is made, since a system call would read the folder's name as just "cut" and create that.
  Command nul = NewCommand(fake, {std::string("x\0/y", 4)});
  nul.OutputDir = std::string("cut\0/y", 6);
  EXPECT_EQ(RunCommand(nul).Text(), "fork/exec " + fake + ": invalid argument");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "cut"));

  tmp_.Write("blocked", "");
  Command blocked = NewCommand(fake, {"blocked"});
  blocked.OutputDir = "blocked/x";
  // The message names "blocked", the part of the path that is a file, and not the whole folder
  // asked for.
  EXPECT_EQ(RunCommand(blocked).Text(), "mkdir blocked: not a directory");
  // The single record belongs to the first command. The other three failed before their start.
  EXPECT_EQ(ReadRecords(log_).size(), 1u)
      << "a command whose folder failed is not started";
}

}  // namespace
}  // namespace pagecast::drawio
