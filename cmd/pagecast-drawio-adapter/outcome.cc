/*
 * Turns a finished run's raw outcome into words, an exit status and the launcher's own ending.
 * Describe's text is handed to StatusOf, which reuses it in the time-limit message. A signal
 * travels separately in endSignal until Finish acts on it.
 */
#include "cmd/pagecast-drawio-adapter/outcome.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/end_by_signal.h"
#include "cmd/pagecast-drawio-adapter/message.h"
#include "drawio/signal_name.h"

namespace pagecast::adapter {

using cli::EndBySignal;

std::string Describe(const RunOutcome& o, double limit) {
  if (o.spawnErrno != 0) {
    return "not started: " + drawio::ErrnoText(o.spawnErrno);
  }
  if (o.timedOut) {
    char buf[96];
    snprintf(buf, sizeof buf, "time limit of %g s passed: the run was ended",
             limit);
    return buf;
  }
  if (WIFSIGNALED(o.waitStatus)) {
    return "signal: " + drawio::SignalName(WTERMSIG(o.waitStatus));
  }
  return "exit status " + std::to_string(WEXITSTATUS(o.waitStatus));
}

int StatusOf(const RunOutcome& o, const std::string& outcome,
             const Launch& launch, int& endSignal) {
  // The order matters: waitStatus describes no run if the start failed, and a timed-out run may
  // show the signal that ended it, yet must give 124.
  if (o.spawnErrno != 0) {
    Say(launch.program.Path + ": " + drawio::ErrnoText(o.spawnErrno));
    return o.spawnErrno == ENOENT ? kNotFound : kCannotRun;
  }
  if (o.timedOut) {
    Say(launch.settings.app + " " + outcome);
    return kTimedOut;
  }
  if (WIFSIGNALED(o.waitStatus)) {
    endSignal = WTERMSIG(o.waitStatus);
    return 0;
  }
  return WEXITSTATUS(o.waitStatus);
}

std::string ResultProblem(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    return "no output was written";
  }
  // lstat does not follow links, so a symbolic link fails here even if its target has content.
  if (!S_ISREG(st.st_mode) || st.st_size == 0) {
    return "the output is empty";
  }
  return "";
}

int Finish(PrivateProfile& profile, int endSignal, int code) {
  if (drawio::Error err = profile.Remove()) {
    Say(err.Text());
  }
  if (endSignal != 0) {
    EndBySignal(endSignal);
  }
  // Only blocked signals stay pending, so this finds a late request only if the caller keeps these
  // three blocked.
  sigset_t pending;
  sigpending(&pending);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&pending, sig)) {
      EndBySignal(sig);
    }
  }
  return code;
}

}  // namespace pagecast::adapter
