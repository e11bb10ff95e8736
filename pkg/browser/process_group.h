#pragma once

// The browser's process tree. Chromium forks a zygote, GPU and renderer
// processes; all of them start in a process group of their own that the
// main process leads, and this process becomes a child subreaper, so that
// helpers orphaned by a dying browser come back to it. Ending the group and
// reaping every process of it therefore leaves nothing behind, whichever
// way the browser went. The main process is reaped last, as part of that
// ending, so its id (and the group's) is never reused while still in use.

#include <sys/types.h>

#include <string>
#include <vector>

#include "browser/browser.h"
#include "drawio/error.h"
#include "drawio/unique_fd.h"

namespace pagecast::browser {

struct SpawnRequest {
  std::string path;               // the program file
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  // Descriptors above 4, so that none is overwritten on the way.
  int commandFd = -1;  // becomes the child's fd 3
  int replyFd = -1;    // becomes the child's fd 4
  int outputFd = -1;   // its stdout and stderr; -1: /dev/null
  // An entry of `env` that no other process of ours has ("TMPDIR=<private
  // folder>"): it marks the helpers that leave the group as the browser's.
  std::string marker;
};

// TERM first; KILL once this much time has passed without the group ending.
inline constexpr double kGraceSeconds = 2.0;

class ProcessGroup {
 public:
  ProcessGroup() = default;
  ProcessGroup(ProcessGroup&& other) noexcept;
  ProcessGroup& operator=(ProcessGroup&& other) noexcept;
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;
  // Ends the group with the usual grace if it is still there.
  ~ProcessGroup();

  // Starts the program in a new process group, its stdin /dev/null, no
  // descriptor but 0 to 4 passed on, default signal dispositions and mask.
  static drawio::Result<ProcessGroup> Spawn(const SpawnRequest& request);

  pid_t Pid() const { return pid_; }
  // Readable once the main process has ended (a pidfd); -1 when the kernel
  // has none, and then Exited is asked instead.
  int ExitFd() const { return exitFd_.Get(); }
  // Whether the main process has ended; it is not reaped here.
  bool Exited() const;
  // How the main process ended: "exit status 1", "killed"; empty while it
  // runs.
  std::string ExitText() const;
  // Waits until the main process ends or the deadline passes; true if it
  // ended.
  bool WaitExit(Deadline deadline) const;

  // Takes note of the children of this process outside the group whose
  // environment holds the marker: helpers of the browser that left its
  // group (Chromium's crash handler does, with setsid) and came back to
  // this process as orphans. End ends and reaps them with the group. Only a
  // live process shows its environment, so this is asked while the browser
  // runs.
  void AdoptStrays();

  // TERM to the group and the noted helpers, then KILL after
  // `graceSeconds`, until none of them is left; every one of them is
  // reaped. Helpers that left the group and ended unnoticed are reaped too:
  // the ended children of this process in a session of their own, started
  // after the browser. (So a caller does not wait for a child of its own
  // that ran setsid; pagecast-render has none.) Idempotent.
  drawio::Error End(double graceSeconds = kGraceSeconds);

  // SIGKILL to the group; nothing else, so safe in a signal handler.
  void KillNow() const noexcept;
  // SIGKILL to every group this process started and has not ended yet.
  static void KillAllNow() noexcept;

 private:
  pid_t pid_ = -1;
  int slot_ = -1;  // this group's place among those KillAllNow reaches
  drawio::UniqueFd exitFd_;
  std::string marker_;
  std::vector<pid_t> strays_;          // noted by AdoptStrays, not yet reaped
  unsigned long long startTicks_ = 0;  // when the main process started
};

}  // namespace pagecast::browser
