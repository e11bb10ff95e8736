// What the browser library reads from /proc about other processes: its own
// children, their state, session and start, and their environment entries.

#include "browser/proc_info.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace pagecast::browser {
namespace {

// A child that waits to be killed: with a null `entry` the fork itself,
// renamed to `name`; else /bin/sleep with `entry` as its whole
// environment.
class Child {
 public:
  Child(const char* name, const char* entry) {
    int ready[2];
    if (pipe(ready) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      prctl(PR_SET_NAME, name);
      if (write(ready[1], "x", 1) != 1) {
        _exit(2);
      }
      if (entry == nullptr) {
        for (;;) {
          pause();
        }
      }
      char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"),
                      nullptr};
      char* envp[] = {const_cast<char*>(entry), nullptr};
      execve("/bin/sleep", argv, envp);
      _exit(127);
    }
    close(ready[1]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // Until exec is done the old environment shows; wait for the new one.
    for (int i = 0;
         entry != nullptr && i < 500 && !EnvironmentHolds(pid_, entry); ++i) {
      usleep(2000);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(ProcInfoTest, ReadsOwnChildrenAndTheirState) {
  const auto self = ReadStat(getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->session, getsid(0));
  EXPECT_GT(self->startTicks, 0U);
  EXPECT_NE(self->state, 'Z');

  Child child("sleeper", "A=1");
  const std::vector<pid_t> children = OwnChildren();
  EXPECT_NE(std::find(children.begin(), children.end(), child.Pid()),
            children.end());
  const auto st = ReadStat(child.Pid());
  ASSERT_TRUE(st);
  EXPECT_GE(st->startTicks, self->startTicks);

  kill(child.Pid(), SIGKILL);
  // Until it is reaped it is a zombie.
  siginfo_t info{};
  ASSERT_EQ(
      waitid(P_PID, static_cast<id_t>(child.Pid()), &info, WEXITED | WNOWAIT),
      0);
  const auto zombie = ReadStat(child.Pid());
  ASSERT_TRUE(zombie);
  EXPECT_EQ(zombie->state, 'Z');
  EXPECT_FALSE(EnvironmentHolds(child.Pid(), "A=1"));  // empty once ended
}

TEST(ProcInfoTest, ANameWithParenthesesDoesNotShiftTheFields) {
  Child child("a) Z 1 (b", nullptr);
  std::ifstream comm("/proc/" + std::to_string(child.Pid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  ASSERT_EQ(name, "a) Z 1 (b");
  const auto st = ReadStat(child.Pid());
  ASSERT_TRUE(st);
  EXPECT_NE(st->state, 'Z');
  EXPECT_EQ(st->session, getsid(0));
}

TEST(ProcInfoTest, EnvironmentEntriesMatchWhole) {
  Child child("envs", "TMPDIR=/tmp/x");
  struct Case {
    const char* entry;
    bool held;
  };
  for (const Case& c :
       {Case{"TMPDIR=/tmp/x", true}, Case{"TMPDIR=", false},
        Case{"TMPDIR=/tmp", false}, Case{"TMPDIR=/tmp/x/y", false},
        Case{"", false}, Case{"MPDIR=/tmp/x", false}}) {
    EXPECT_EQ(EnvironmentHolds(child.Pid(), c.entry), c.held) << c.entry;
  }
  EXPECT_FALSE(EnvironmentHolds(999999999, "TMPDIR=/tmp/x"));  // no such
  EXPECT_FALSE(ReadStat(999999999));
}

}  // namespace
}  // namespace pagecast::browser
