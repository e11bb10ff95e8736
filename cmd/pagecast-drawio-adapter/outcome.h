#pragma once

// How the launcher ends after a run: the outcome in words for messages and
// the run record, the exit status it maps to, the check of the file a run
// was to write, and the ending itself (the profile removed, then by the
// run's signal or with the status).

#include <string>

#include "cmd/pagecast-drawio-adapter/launch.h"
#include "cmd/pagecast-drawio-adapter/supervisor.h"

namespace pagecast::adapter {

// Exit statuses of the launcher's own failures, as timeout(1) and env(1)
// have them.
inline constexpr int kTimedOut = 124;
inline constexpr int kOwnFailure = 125;
inline constexpr int kCannotRun = 126;
inline constexpr int kNotFound = 127;

// "exit status 2", "signal: SIGKILL", "time limit of 3 s passed: ...".
std::string Describe(const RunOutcome& o, double limit);

// The launcher's status for how a run ended, with a message for what went
// wrong; a run that a signal ended sets `endSignal` instead and gives 0.
int StatusOf(const RunOutcome& o, const std::string& outcome,
             const Launch& launch, int& endSignal);

// What is wrong with the file a run was to write, or "".
std::string ResultProblem(const std::string& path);

// Ends the launcher after its run: the profile removed, then by the run's
// signal, or by a termination request that came after the run ended, or
// with `code`.
int Finish(PrivateProfile& profile, int endSignal, int code);

}  // namespace pagecast::adapter
