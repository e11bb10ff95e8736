#pragma once

// Ending a front end the way a signal ended it, so that a shell or ninja
// sees the signal and not an exit status.

namespace pagecast::cli {

// Ends this process by `sig`: its default action restored and the signal
// unblocked and raised, with no core image written (a run that died of
// SIGSEGV has left its own). Exits with 128 + sig should the signal not end
// the process.
[[noreturn]] void EndBySignal(int sig);

}  // namespace pagecast::cli
