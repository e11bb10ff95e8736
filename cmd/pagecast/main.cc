// pagecast: exports every page of draw.io diagram files by running the
// draw.io desktop application once per page.

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "cmd/pagecast/options.h"
#include "cmd/pagecast/version.h"
#include "pkg/drawio/export.h"

namespace {

// Writes all of `text` to `fd`. A failed write is ignored, and so is a
// closed pipe: SIGPIPE is held back while writing and a SIGPIPE that the
// write raised is taken off again, so that the tool neither dies of it nor
// changes how the programs it starts see that signal.
void WriteAll(int fd, std::string_view text) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (!wasPending) {
    const timespec zero{};
    while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Writes the report: "Error: " and then the text of every error of `err`,
// one after another, one per line. The text goes out in pieces, so that a
// report of many thousands of lines is never held whole.
void WriteReport(const pagecast::drawio::Error& err) {
  constexpr size_t kChunk = size_t{64} * 1024;
  std::string buf = "Error: ";
  bool first = true;
  err.ForEachLeaf([&](const pagecast::drawio::Error& e) {
    if (!first) {
      buf += '\n';
    }
    first = false;
    e.AppendText(buf);
    if (buf.size() >= kChunk) {
      WriteAll(STDERR_FILENO, buf);
      buf.clear();
    }
  });
  buf += '\n';
  WriteAll(STDERR_FILENO, buf);
}

// The export run: plans and runs every input, then reports.
int ExportRun(const pagecast::drawio::Options& opts,
              const pagecast::cli::Flags& flags,
              const std::vector<std::string>& inputs) {
  const pagecast::drawio::Exporter exporter =
      pagecast::drawio::NewWithOptions(opts);
  const pagecast::drawio::Error err = exporter.Export(inputs);
  if (err && !flags.ignoreErrors) {
    WriteReport(err);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string invocation = argc > 0 ? argv[0] : pagecast::kAppName;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  pagecast::drawio::Options opts;
  pagecast::cli::Flags flags;
  const pagecast::cli::ParsedArgs parsed =
      pagecast::cli::ParseArgs(args, opts, flags);
  if (parsed.bad) {
    WriteAll(STDERR_FILENO,
             parsed.message + "\n" + pagecast::cli::Usage(invocation));
    return 2;
  }
  if (flags.help) {
    WriteAll(STDERR_FILENO, pagecast::cli::Usage(invocation));
    return 0;
  }
  if (flags.version) {
    WriteAll(STDOUT_FILENO,
             std::string(pagecast::kAppName) + " " + pagecast::kVersion + "\n");
    return 0;
  }
  if (parsed.inputs.empty()) {
    WriteAll(STDERR_FILENO, pagecast::cli::Usage(invocation));
    return 1;
  }
  return ExportRun(opts, flags, parsed.inputs);
}
