#pragma once

// One run of the application as a supervised process tree: started in a
// process group of its own, with this process as the subreaper of
// everything it starts, so that a time limit or a forwarded signal reaches
// every process of the run, helpers included, and none outlives it.

#include <string>
#include <vector>

namespace pagecast::adapter {

struct RunRequest {
  std::string path;               // the program file
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  double timeoutSeconds = 0;      // 0: no limit
  // Copy the run's standard output and error to ours as they come, never
  // waiting on our reader (see relay.h). When false they are only kept.
  // The run's standard input is the null device.
  bool relay = true;
  // How much of each stream is kept for the caller; the rest is counted.
  size_t keepBytes = size_t{64} * 1024;
};

struct RunOutcome {
  int spawnErrno = 0;     // the start failed with this error number
  bool timedOut = false;  // the limit passed and the tree was ended
  int waitStatus = 0;     // the main process's wait status
  int forwarded = 0;      // the last signal passed on to the tree, or 0
  double seconds = 0;     // from the start to the end of the last process
  std::string out;        // what the run wrote to standard output (kept part)
  std::string err;        // the same for standard error
  size_t outDropped = 0;  // bytes beyond keepBytes
  size_t errDropped = 0;
};

// The grace period between TERM and KILL when a run is ended.
inline constexpr double kGraceSeconds = 2.0;

// How long the end of the run's output is waited for once its tree is
// gone, and how long at least a reader of ours that is behind gets to take
// it (with a time limit, what is left of the limit if that is longer;
// without one, as long as it takes).
inline constexpr double kDrainSeconds = 1.0;

// Runs `request` to the end of its last process. INT, TERM and HUP that this
// process gets meanwhile are passed on to the whole tree. Needs to be the
// only thing in this process that starts and waits for children.
RunOutcome Supervise(const RunRequest& request);

}  // namespace pagecast::adapter
