#include "browser/process_group.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <sstream>
#include <utility>

#include "drawio/signal_name.h"

namespace pagecast::browser {
namespace {

using drawio::Error;
using drawio::UniqueFd;

// The groups KillAllNow reaches, as plain atomics so that a signal handler
// may read them. A slot holds a group's id from its start until its ending
// begins.
constexpr size_t kSlots = 256;
std::array<std::atomic<pid_t>, kSlots> gGroups{};

int TakeSlot(pid_t pid) {
  for (size_t i = 0; i < kSlots; ++i) {
    pid_t none = 0;
    if (gGroups[i].compare_exchange_strong(none, pid)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void ReleaseSlot(int slot) {
  if (slot >= 0) {
    gGroups[static_cast<size_t>(slot)].store(0);
  }
}

double Seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void Sleep(double seconds) {
  const auto ns = static_cast<long>(seconds * 1e9);
  timespec ts{ns / 1000000000L, ns % 1000000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// posix_spawn's attribute and file-action objects, destroyed in every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    attrRc_ = posix_spawnattr_init(&attr_);
    actionsRc_ = posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    if (actionsRc_ == 0) {
      posix_spawn_file_actions_destroy(&actions_);
    }
    if (attrRc_ == 0) {
      posix_spawnattr_destroy(&attr_);
    }
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Fills both objects in; the first failing call's name and error number.
  Error Prepare(const SpawnRequest& request) {
    if (attrRc_ != 0) {
      return Fail("posix_spawnattr_init", attrRc_);
    }
    if (actionsRc_ != 0) {
      return Fail("posix_spawn_file_actions_init", actionsRc_);
    }
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    const std::pair<const char*, int> steps[] = {
        {"posix_spawnattr_setsigmask",
         posix_spawnattr_setsigmask(&attr_, &none)},
        {"posix_spawnattr_setsigdefault",
         posix_spawnattr_setsigdefault(&attr_, &all)},
        {"posix_spawnattr_setpgroup", posix_spawnattr_setpgroup(&attr_, 0)},
        {"posix_spawnattr_setflags",
         posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF |
                                              POSIX_SPAWN_SETPGROUP)},
        {"posix_spawn_file_actions_addopen",
         posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY,
                                          0)},
        request.outputFd >= 0
            ? std::pair{"posix_spawn_file_actions_adddup2",
                        posix_spawn_file_actions_adddup2(&actions_,
                                                         request.outputFd, 1)}
            : std::pair{"posix_spawn_file_actions_addopen",
                        posix_spawn_file_actions_addopen(
                            &actions_, 1, "/dev/null", O_WRONLY, 0)},
        {"posix_spawn_file_actions_adddup2",
         posix_spawn_file_actions_adddup2(&actions_, 1, 2)},
        {"posix_spawn_file_actions_adddup2",
         posix_spawn_file_actions_adddup2(&actions_, request.commandFd, 3)},
        {"posix_spawn_file_actions_adddup2",
         posix_spawn_file_actions_adddup2(&actions_, request.replyFd, 4)},
        {"posix_spawn_file_actions_addclosefrom_np",
         posix_spawn_file_actions_addclosefrom_np(&actions_, 5)},
    };
    for (const auto& [name, rc] : steps) {
      if (rc != 0) {
        return Fail(name, rc);
      }
    }
    return {};
  }

  const posix_spawnattr_t* Attr() const { return &attr_; }
  const posix_spawn_file_actions_t* Actions() const { return &actions_; }

 private:
  static Error Fail(const char* call, int rc) {
    return drawio::TextError(std::string(call) + ": " + drawio::ErrnoText(rc));
  }

  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  int attrRc_ = 0;
  int actionsRc_ = 0;
};

// Reads a small file of /proc whole, up to `limit` bytes.
std::string ReadProc(const std::string& path, size_t limit) {
  std::string text;
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return text;
  }
  char buf[4096];
  while (text.size() < limit) {
    const ssize_t n = read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// The children of every thread of this process, orphans adopted as the
// subreaper included.
std::vector<pid_t> OwnChildren() {
  std::vector<pid_t> out;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) {
    return out;
  }
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') {
      continue;
    }
    const std::string list = ReadProc(
        std::string("/proc/self/task/") + task->d_name + "/children", 1 << 20);
    const char* p = list.c_str();
    char* end = nullptr;
    for (long pid = strtol(p, &end, 10); end != p; pid = strtol(p, &end, 10)) {
      out.push_back(static_cast<pid_t>(pid));
      p = end;
    }
  }
  closedir(tasks);
  return out;
}

// What /proc/<pid>/stat says of a process: its state, its session and when
// it started (in clock ticks since boot).
struct ProcStat {
  char state = '?';
  long session = -1;
  unsigned long long startTicks = 0;
};

std::optional<ProcStat> ReadStat(pid_t pid) {
  const std::string text =
      ReadProc("/proc/" + std::to_string(pid) + "/stat", 4096);
  // "pid (name) state ppid pgrp session ..."; the name may hold anything
  // but ends at the last parenthesis. The start time is field 22.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(text.substr(close + 1));
  ProcStat st;
  long ignored = 0;
  fields >> st.state >> ignored >> ignored >> st.session;
  for (int field = 7; field < 22; ++field) {
    fields >> ignored;
  }
  fields >> st.startTicks;
  if (!fields) {
    return std::nullopt;
  }
  return st;
}

// Reaps the ended children of this process that ran in a session of their
// own and started no earlier than `sinceTicks`: helpers of a browser that
// left its group with setsid (the crash handler) and ended before
// AdoptStrays could see whose they were. No one else waits for them, as
// their own parent is gone.
void ReapDetachedZombies(unsigned long long sinceTicks) {
  const pid_t session = getsid(0);
  for (const pid_t child : OwnChildren()) {
    const auto st = ReadStat(child);
    if (st && st->state == 'Z' && st->session != session &&
        st->startTicks >= sinceTicks) {
      int status = 0;
      waitpid(child, &status, WNOHANG);
    }
  }
}

// Whether a NUL-separated environment holds `entry` as one of its entries.
bool HasEntry(std::string_view env, std::string_view entry) {
  for (size_t at = 0; at < env.size();) {
    const size_t end = std::min(env.find('\0', at), env.size());
    if (env.substr(at, end - at) == entry) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) {
    out.push_back(const_cast<char*>(s.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProcessGroup::ProcessGroup(ProcessGroup&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      slot_(std::exchange(other.slot_, -1)),
      exitFd_(std::move(other.exitFd_)),
      marker_(std::move(other.marker_)),
      strays_(std::move(other.strays_)),
      startTicks_(std::exchange(other.startTicks_, 0)) {}

ProcessGroup& ProcessGroup::operator=(ProcessGroup&& other) noexcept {
  if (this != &other) {
    (void)End();  // the group given up is ended; no one to tell
    pid_ = std::exchange(other.pid_, -1);
    slot_ = std::exchange(other.slot_, -1);
    exitFd_ = std::move(other.exitFd_);
    marker_ = std::move(other.marker_);
    strays_ = std::move(other.strays_);
    startTicks_ = std::exchange(other.startTicks_, 0);
  }
  return *this;
}

ProcessGroup::~ProcessGroup() {
  (void)End();  // a destructor has no one to tell
}

drawio::Result<ProcessGroup> ProcessGroup::Spawn(const SpawnRequest& request) {
  // Helpers orphaned by the browser come back to this process, so that
  // End can reach and reap them.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    return {{},
            drawio::TextError("prctl PR_SET_CHILD_SUBREAPER: " +
                              drawio::ErrnoText(errno))};
  }
  SpawnSetup setup;
  if (Error err = setup.Prepare(request)) {
    return {{}, err};
  }
  std::vector<char*> argv = Pointers(request.argv);
  std::vector<char*> envp = Pointers(request.env);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, request.path.c_str(), setup.Actions(),
                             setup.Attr(), argv.data(), envp.data());
  if (rc != 0) {
    return {{}, drawio::PathError("start", request.path, rc)};
  }
  ProcessGroup group;
  group.pid_ = pid;
  group.slot_ = TakeSlot(pid);
  group.exitFd_.Reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  group.marker_ = request.marker;
  if (const auto st = ReadStat(pid)) {
    group.startTicks_ = st->startTicks;
  }
  if (group.slot_ < 0) {
    return {{}, drawio::TextError("too many browsers in one process")};
  }
  return {std::move(group), {}};
}

void ProcessGroup::AdoptStrays() {
  if (pid_ <= 0 || marker_.empty()) {
    return;
  }
  for (const pid_t child : OwnChildren()) {
    if (getpgid(child) == pid_ ||
        std::find(strays_.begin(), strays_.end(), child) != strays_.end()) {
      continue;
    }
    const std::string env = ReadProc(
        "/proc/" + std::to_string(child) + "/environ", size_t{4} << 20);
    if (HasEntry(env, marker_)) {
      strays_.push_back(child);
    }
  }
}

bool ProcessGroup::Exited() const {
  if (pid_ <= 0) {
    return true;
  }
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid_), &info,
                WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid != 0;
}

std::string ProcessGroup::ExitText() const {
  siginfo_t info{};
  if (pid_ <= 0 ||
      waitid(P_PID, static_cast<id_t>(pid_), &info,
             WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid == 0) {
    return {};
  }
  if (info.si_code == CLD_EXITED) {
    return "exit status " + std::to_string(info.si_status);
  }
  return drawio::SignalName(info.si_status);
}

bool ProcessGroup::WaitExit(Deadline deadline) const {
  while (!Exited()) {
    const auto now = Clock::now();
    if (now >= deadline) {
      return false;
    }
    int ms = 20;
    if (deadline != Deadline::max()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      ms = static_cast<int>(std::min<long long>(left, 20));
    }
    if (exitFd_) {
      pollfd fd{exitFd_.Get(), POLLIN, 0};
      poll(&fd, 1, ms);
    } else {
      Sleep(ms / 1000.0);
    }
  }
  return true;
}

Error ProcessGroup::End(double graceSeconds) {
  if (pid_ <= 0) {
    return {};
  }
  // From here on the group is ended by this call, never by a signal
  // handler that might otherwise signal an id already given to another.
  ReleaseSlot(std::exchange(slot_, -1));
  AdoptStrays();
  const pid_t group = pid_;
  // Collects every ended process of the group that is our child (the main
  // process, and helpers orphaned to us) and every ended stray; true once
  // none is left.
  auto reapedAll = [&] {
    int status = 0;
    while (waitpid(-group, &status, WNOHANG) > 0) {
    }
    std::erase_if(strays_, [](pid_t pid) {
      int st = 0;
      return waitpid(pid, &st, WNOHANG) != 0;  // reaped, or not ours
    });
    return strays_.empty() && kill(-group, 0) != 0 && errno == ESRCH;
  };
  auto signalAll = [&](int sig) {
    kill(-group, sig);
    for (const pid_t pid : strays_) {
      kill(pid, sig);
    }
  };
  const double start = Seconds();
  signalAll(SIGTERM);
  while (!reapedAll() && Seconds() - start < graceSeconds) {
    Sleep(0.01);
  }
  Error err;
  while (!reapedAll()) {
    signalAll(SIGKILL);
    if (Seconds() - start > graceSeconds + 10) {
      err = drawio::TextError("the browser's process group " +
                              std::to_string(group) +
                              " did not end after SIGKILL");
      break;
    }
    Sleep(0.005);
  }
  // A main process whose group emptied before it was waited for.
  int status = 0;
  while (waitpid(-group, &status, WNOHANG) > 0) {
  }
  strays_.clear();
  ReapDetachedZombies(startTicks_);
  pid_ = -1;
  exitFd_.Reset();
  return err;
}

void ProcessGroup::KillNow() const noexcept {
  if (slot_ >= 0) {
    const pid_t group = gGroups[static_cast<size_t>(slot_)].load();
    if (group > 0) {
      kill(-group, SIGKILL);
    }
  }
}

void ProcessGroup::KillAllNow() noexcept {
  for (const std::atomic<pid_t>& slot : gGroups) {
    const pid_t group = slot.load();
    if (group > 0) {
      kill(-group, SIGKILL);
    }
  }
}

}  // namespace pagecast::browser
