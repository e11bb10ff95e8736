/*
 * Clears what could keep a signal from ending the process, then raises it.
 */
#include "cli/end_by_signal.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace pagecast::cli {

void EndBySignal(int sig) {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  // Must follow SIG_DFL, as a pending `sig` is delivered here.
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace pagecast::cli
