// Hostile input through the built binary: huge and deeply nested pages,
// unreadable files and folders for an unprivileged user, an interrupt while
// draw.io runs, and bytes of every value in names and arguments.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

#include "tests/process_util.h"

namespace pagecast {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ReadRecords;
using testing::RunProcess;
using testing::TempDir;
using Strings = std::vector<std::string>;

class Hostile : public testing::BinaryTest {
 protected:
  void SetUp() override {
    // Everything the run needs lies in the test folder, open to all, so that
    // it can also run as an unprivileged user.
    ::chmod(tmp_.path().c_str(), 0755);
    fs::copy_file(PAGECAST_BIN, bin_ + "/pagecast");
    InstallFake();
    ::chmod(work_.c_str(), 0777);
  }

  // Runs the copy of pagecast in `bin`, after `prefix` (such as setpriv).
  testing::ProcessResult Run(const Strings& args, const Strings& env = {},
                             const Strings& prefix = {}) const {
    Strings argv = prefix;
    argv.push_back(bin_ + "/pagecast");
    argv.insert(argv.end(), args.begin(), args.end());
    return RunIn(argv, env);
  }
};

TEST_F(Hostile, HugeAndDeepPages) {
  std::string deep = "<mxfile><diagram name='deep'>";
  for (int i = 0; i < 1'000'000; ++i) {
    deep += "<a>";
  }
  for (int i = 0; i < 1'000'000; ++i) {
    deep += "</a>";
  }
  tmp_.Write("work/deep.drawio", deep + "</diagram></mxfile>");
  const std::string longName(64 << 20, 'n');
  tmp_.Write("work/long.drawio",
             "<mxfile><diagram name='" + longName + "'/></mxfile>");

  const auto r = Run({"deep.drawio", "long.drawio"});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  // The deep page is exported; the long name cannot be passed to any
  // program.
  EXPECT_EQ(r.err,
            "Error: fork/exec " + bin_ + "/drawio: argument list too long\n");
  EXPECT_EQ(ReadRecords(log_).size(), 1u);
}

TEST_F(Hostile, EveryByteReachesTheApplication) {
  std::string name;    // every byte but the quote that delimits the value
  std::string folder;  // every byte but "/"
  for (int c = 1; c < 256; ++c) {
    if (c != '"') {
      name += static_cast<char>(c);
    }
    if (c != '/') {
      folder += static_cast<char>(c);
    }
  }
  const std::string file = "in \x01\xff\t.drawio";
  tmp_.Write("work/" + file,
             "<mxfile><diagram name=\"" + name + "\"/></mxfile>");
  const auto r = Run({"-o", folder, "-A", "drawio", file});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const auto recs = ReadRecords(log_);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], (Strings{"drawio", "--page-index", "0", "--output",
                              folder + "/in \x01\xff\t-" + name + ".pdf",
                              "--export", file}));
}

TEST_F(Hostile, NulInAPageNameMakesNoFolder) {
  // The output path cannot reach any system call whole; cut at the NUL it
  // would name export/a-x, which must not be made.
  tmp_.Write("work/a.drawio",
             std::string("<mxfile><diagram name='x\0/y'/><diagram name='ok'/>"
                         "</mxfile>",
                         59));
  const auto r = Run({"a.drawio"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: fork/exec " + bin_ + "/drawio: invalid argument\n");
  EXPECT_FALSE(fs::exists(work_ + "/export/a-x"));
  EXPECT_EQ(ReadRecords(log_).size(), 1u) << "the other page is exported";
}

TEST_F(Hostile, UnreadableForAnUnprivilegedUser) {
  Strings prefix;
  if (::geteuid() == 0) {
    if (!fs::exists("/usr/bin/setpriv")) {
      GTEST_SKIP() << "setpriv (util-linux) is needed to drop root";
    }
    prefix = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
              "--clear-groups", "--"};
  }
  tmp_.Write("work/d/a.drawio", "<mxfile><diagram name='P'/></mxfile>");
  tmp_.Write("work/d/locked.drawio", "<mxfile/>");
  tmp_.Write("work/d/closed/x.drawio", "<mxfile/>");
  tmp_.Write("work/d/listonly/y.drawio", "<mxfile/>");
  tmp_.Write("work/d/searchonly/z.drawio", "<mxfile/>");
  ::chmod((work_ + "/d/locked.drawio").c_str(), 0);
  ::chmod((work_ + "/d/closed").c_str(), 0);
  ::chmod((work_ + "/d/listonly").c_str(), 0444);
  ::chmod((work_ + "/d/searchonly").c_str(), 0111);
  ::chmod(log_.substr(0, log_.rfind('/')).c_str(), 0777);

  const auto r = Run({"-r", "d", "d/searchonly/z.drawio", "d/closed/x.drawio"},
                     {}, prefix);
  for (const char* p :
       {"d/closed", "d/listonly", "d/searchonly", "d/locked.drawio"}) {
    ::chmod((work_ + "/" + p).c_str(), 0755);
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: open d/closed: permission denied\n"
            "open d/listonly/y.drawio: permission denied\n"
            "open d/locked.drawio: permission denied\n"
            "open d/searchonly: permission denied\n"
            "stat d/closed/x.drawio: permission denied\n");
  EXPECT_EQ(ReadRecords(log_).size(), 1u)
      << "a.drawio is exported all the same";
}

TEST_F(Hostile, InterruptEndsToolAndApplicationAtOnce) {
  tmp_.Write("work/a.drawio",
             "<mxfile><diagram name='P1'/><diagram name='P2'/></mxfile>");
  const std::string info = tmp_ / "work/info";
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // a group of its own, as a shell job has
    signal(SIGINT, SIG_DFL);
    const std::string path = "PATH=" + bin_ + ":/usr/bin:/bin";
    const std::string logEnv = "FAKE_DRAWIO_LOG=" + log_;
    const std::string infoEnv = "FAKE_DRAWIO_INFO=" + info;
    char* env[] = {const_cast<char*>(path.c_str()),
                   const_cast<char*>(logEnv.c_str()),
                   const_cast<char*>(infoEnv.c_str()),
                   const_cast<char*>("FAKE_DRAWIO_SLEEP=60"), nullptr};
    if (chdir(work_.c_str()) != 0) {
      _exit(126);
    }
    const std::string tool = bin_ + "/pagecast";
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    const int err =
        open((tmp_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    execle(tool.c_str(), tool.c_str(), "a.drawio", nullptr, env);
    _exit(127);
  }
  setpgid(pid, pid);
  // Wait until the first draw.io run has started.
  pid_t app = 0;
  for (int i = 0; i < 1000 && app == 0; ++i) {
    const std::string got = ReadFile(info);
    if (const size_t at = got.find("pid="); at != std::string::npos) {
      app = std::stoi(got.substr(at + 4));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_NE(app, 0) << "the stand-in never started";
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(-pid, SIGINT), 0);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) << "status " << st;
  EXPECT_EQ(ReadFile(tmp_ / "stderr"), "") << "no report after an interrupt";
  // The stand-in, which would sleep a minute, has gone too.
  bool gone = false;
  while (!gone &&
         std::chrono::steady_clock::now() - sent < std::chrono::seconds(20)) {
    gone = kill(app, 0) != 0 && errno == ESRCH;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(ReadRecords(log_).size(), 1u) << "the second page never started";
}

}  // namespace
}  // namespace pagecast
