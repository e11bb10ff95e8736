#include "cmd/pagecast-drawio-adapter/supervisor.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

#include "drawio/unique_fd.h"

namespace pagecast::adapter {
namespace {

using drawio::UniqueFd;

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The signals a supervised run is told about through a descriptor.
sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
    sigaddset(&set, sig);
  }
  return set;
}

// The children of this process found by reading every process's status
// line, for kernels without the children list.
std::vector<pid_t> ChildrenFromStat() {
  std::vector<pid_t> out;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) {
    return out;
  }
  const pid_t self = getpid();
  while (const dirent* e = readdir(dir)) {
    const long pid = strtol(e->d_name, nullptr, 10);
    if (pid <= 0) {
      continue;
    }
    const std::string path = std::string("/proc/") + e->d_name + "/stat";
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char buf[512];
    const ssize_t n = fd ? read(fd.Get(), buf, sizeof buf - 1) : -1;
    if (n <= 0) {
      continue;
    }
    buf[n] = '\0';
    // "pid (name) state ppid ...": the name may hold anything but ends at
    // the last parenthesis.
    const char* close = strrchr(buf, ')');
    if (close == nullptr || close[1] != ' ' || close[2] == '\0' ||
        close[3] != ' ') {
      continue;
    }
    char* end = nullptr;
    const long ppid = strtol(close + 4, &end, 10);
    if (end != close + 4 && ppid == self) {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(dir);
  return out;
}

// The processes whose parent is this one, read from /proc: the run's main
// process and, through the subreaper role, every orphan of the run.
std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  const std::string self = std::to_string(getpid());
  const std::string path = "/proc/" + self + "/task/" + self + "/children";
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return ChildrenFromStat();
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd.Get(), buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  long pid = 0;
  bool inNumber = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      pid = pid * 10 + (c - '0');
      inNumber = true;
    } else if (inNumber) {
      out.push_back(static_cast<pid_t>(pid));
      pid = 0;
      inNumber = false;
    }
  }
  if (inNumber) {
    out.push_back(static_cast<pid_t>(pid));
  }
  return out;
}

// Sends `sig` to the run's process group and to every child of ours with
// the groups they lead, which covers helpers that left the group.
void SignalTree(pid_t group, int sig) {
  kill(-group, sig);
  for (pid_t pid : Children()) {
    kill(pid, sig);
    kill(-pid, sig);
  }
}

class Stream {
 public:
  Stream(UniqueFd fd, int relayTo, std::string* kept, size_t* dropped,
         size_t keep)
      : fd_(std::move(fd)),
        relayTo_(relayTo),
        kept_(kept),
        dropped_(dropped),
        keep_(keep) {}

  int Fd() const { return fd_.Get(); }
  bool Open() const { return static_cast<bool>(fd_); }

  // Reads what is there now; closes the stream at its end.
  void Pump() {
    char buf[16384];
    for (;;) {
      const ssize_t n = read(fd_.Get(), buf, sizeof buf);
      if (n > 0) {
        Take(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n == 0 || errno != EAGAIN) {
        fd_.Reset();
      }
      return;
    }
  }

 private:
  void Take(std::string_view data) {
    if (relayTo_ >= 0) {
      std::string_view left = data;
      while (!left.empty()) {
        const ssize_t w = write(relayTo_, left.data(), left.size());
        if (w < 0 && errno == EINTR) {
          continue;
        }
        if (w <= 0) {
          relayTo_ = -1;  // our own stream is gone; keep collecting
          break;
        }
        left.remove_prefix(static_cast<size_t>(w));
      }
    }
    const size_t room = keep_ > kept_->size() ? keep_ - kept_->size() : 0;
    const size_t take = data.size() < room ? data.size() : room;
    kept_->append(data.data(), take);
    *dropped_ += data.size() - take;
  }

  UniqueFd fd_;
  int relayTo_;
  std::string* kept_;
  size_t* dropped_;
  size_t keep_;
};

class Spawner {
 public:
  Spawner() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~Spawner() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // Starts `path` in a new process group with the default disposition and
  // no blocked signal, its standard output and error the given pipes.
  int Start(const RunRequest& request, int out, int err, pid_t* pid) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults = WatchedSignals();
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK |
                                         POSIX_SPAWN_SETSIGDEF |
                                         POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_adddup2(&actions_, out, 1);
    posix_spawn_file_actions_adddup2(&actions_, err, 2);
    std::vector<char*> argv;
    for (const std::string& a : request.argv) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : request.env) {
      envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    return posix_spawn(pid, request.path.c_str(), &actions_, &attr_,
                       argv.data(), envp.data());
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

bool MakePipe(UniqueFd* read, UniqueFd* write) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  read->Reset(fds[0]);
  write->Reset(fds[1]);
  return fcntl(fds[0], F_SETFL, O_NONBLOCK) == 0;
}

class Supervision {
 public:
  Supervision(const RunRequest& request, RunOutcome* outcome)
      : request_(request), outcome_(outcome) {}

  void Run() {
    // Orphans of the run become ours, so that none escapes the ending.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const sigset_t watched = WatchedSignals();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &watched, &previous);
    signals_.Reset(signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK));

    UniqueFd outRead, outWrite, errRead, errWrite;
    if (!signals_ || !MakePipe(&outRead, &outWrite) ||
        !MakePipe(&errRead, &errWrite)) {
      outcome_->spawnErrno = errno;
      sigprocmask(SIG_SETMASK, &previous, nullptr);
      return;
    }
    const double start = Now();
    {
      Spawner spawner;
      const int rc =
          spawner.Start(request_, outWrite.Get(), errWrite.Get(), &main_);
      if (rc != 0) {
        outcome_->spawnErrno = rc;
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        return;
      }
    }
    outWrite.Reset();
    errWrite.Reset();
    Stream out(std::move(outRead), request_.relay ? 1 : -1, &outcome_->out,
               &outcome_->outDropped, request_.keepBytes);
    Stream err(std::move(errRead), request_.relay ? 2 : -1, &outcome_->err,
               &outcome_->errDropped, request_.keepBytes);
    streams_[0] = &out;
    streams_[1] = &err;

    const double deadline =
        request_.timeoutSeconds > 0 ? start + request_.timeoutSeconds : 0;
    while (!mainDone_) {
      double wait = -1;
      if (deadline > 0) {
        wait = deadline - Now();
        if (wait <= 0) {
          outcome_->timedOut = true;
          break;
        }
      }
      Poll(wait);
    }
    // Whatever is left of the tree, after a time limit or helpers that
    // outlived the main process, is ended before the streams are drained.
    if (outcome_->timedOut || !TreeGone()) {
      EndTree();
    }
    // With the tree gone every writer is closed, unless a process outside
    // it was handed the pipe; that one is not waited for long.
    const double drainEnd = Now() + 1.0;
    while ((out.Open() || err.Open()) && Now() < drainEnd) {
      Poll(drainEnd - Now());
    }
    outcome_->seconds = Now() - start;
    signals_.Reset();
    // Signals that came while the tree was ending stay pending for the
    // caller to see.
    sigprocmask(SIG_SETMASK, &previous, nullptr);
  }

 private:
  // Waits up to `seconds` (negative: no limit) for output, a signal or an
  // end, and handles what came.
  void Poll(double seconds) {
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {signals_.Get(), POLLIN, 0};
    for (Stream* s : streams_) {
      if (s != nullptr && s->Open()) {
        fds[n++] = {s->Fd(), POLLIN, 0};
      }
    }
    const int ms = seconds < 0 ? -1 : static_cast<int>(seconds * 1000) + 1;
    if (poll(fds, n, ms) <= 0) {
      return;
    }
    for (Stream* s : streams_) {
      if (s != nullptr && s->Open()) {
        s->Pump();
      }
    }
    HandleSignals();
  }

  void HandleSignals() {
    signalfd_siginfo info{};
    while (read(signals_.Get(), &info, sizeof info) == sizeof info) {
      const int sig = static_cast<int>(info.ssi_signo);
      if (sig == SIGCHLD) {
        Reap();
      } else if (main_ > 0) {
        outcome_->forwarded = sig;
        SignalTree(main_, sig);
      }
    }
    Reap();
  }

  // Collects every child that has ended; notes the main one's status.
  void Reap() {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
      if (pid == main_) {
        outcome_->waitStatus = status;
        mainDone_ = true;
      }
    }
  }

  // Whether no process of the run is left: with this process as the
  // subreaper, no child at all means no descendant at all.
  bool TreeGone() {
    Reap();
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 &&
           errno == ECHILD;
  }

  // TERM to the whole tree, KILL after the grace period, until no process
  // of the run is left.
  void EndTree() {
    SignalTree(main_, SIGTERM);
    const double killAt = Now() + kGraceSeconds;
    while (!TreeGone()) {
      const double left = killAt - Now();
      if (left <= 0) {
        break;
      }
      Poll(left < 0.05 ? left : 0.05);
    }
    while (!TreeGone()) {
      SignalTree(main_, SIGKILL);
      Poll(0.01);
    }
  }

  const RunRequest& request_;
  RunOutcome* outcome_;
  UniqueFd signals_;
  Stream* streams_[2] = {nullptr, nullptr};
  pid_t main_ = -1;
  bool mainDone_ = false;
};

}  // namespace

RunOutcome Supervise(const RunRequest& request) {
  RunOutcome outcome;
  Supervision(request, &outcome).Run();
  return outcome;
}

}  // namespace pagecast::adapter
