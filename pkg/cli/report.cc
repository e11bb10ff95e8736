/*
 * Writes an error's leaves to stderr in chunks, separated by newlines, through a write that
 * returns an error on a closed pipe instead of dying of SIGPIPE.
 */
#include "cli/report.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "drawio/fd_io.h"

namespace pagecast::cli {

int WriteAll(int fd, std::string_view text) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  const int err = drawio::WriteAll(fd, text);
  // Takes off the SIGPIPE this write raised before the old mask could deliver it; one already
  // pending is left for the caller.
  if (!wasPending) {
    const timespec zero{};
    while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

void WriteReport(const drawio::Error& err) {
  constexpr size_t kChunk = size_t{64} * 1024;
  std::string buf = "Error: ";
  bool first = true;
  err.ForEachLeaf([&](const drawio::Error& e) {
    if (!first) {
      buf += '\n';
    }
    first = false;
    e.AppendText(buf);
    if (buf.size() >= kChunk) {
      (void)WriteAll(STDERR_FILENO, buf);  // nowhere left to tell of it
      // `first` stays false, so the next chunk still begins with its separating newline.
      buf.clear();
    }
  });
  buf += '\n';
  (void)WriteAll(STDERR_FILENO, buf);
}

}  // namespace pagecast::cli
