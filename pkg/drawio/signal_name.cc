/*
 * Maps a signal number to its description through a table indexed by that number, and falls back
 * to the number itself outside the table.
 */
#include "drawio/signal_name.h"

#include <array>
#include <string_view>

namespace pagecast::drawio {

namespace {

// The position is the signal number, in Linux's common numbering, so 9 gives "killed" and 11
// "segmentation fault"; inserting or removing an entry would shift every later name.
constexpr std::array<std::string_view, 32> kSignalNames = {
    "",
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

}  // namespace

std::string SignalName(int signum) {
  // Zero and negative numbers take the fallback, as do those from 32 up: 64 gives "signal 64".
  if (signum > 0 && static_cast<size_t>(signum) < kSignalNames.size()) {
    return std::string(kSignalNames[static_cast<size_t>(signum)]);
  }
  return "signal " + std::to_string(signum);
}

}  // namespace pagecast::drawio
