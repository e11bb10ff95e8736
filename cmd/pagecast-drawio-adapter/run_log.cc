/*
 * Formats a finished run as text and appends it to a log that several processes may share.
 * AppendRecord builds the whole record before it opens the file, so the lock is held only for
 * writing, and closing the descriptor on return releases it.
 */
#include "cmd/pagecast-drawio-adapter/run_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

#include "drawio/quote.h"
#include "drawio/unique_fd.h"

namespace pagecast::adapter {

using drawio::Error;
using drawio::PathError;
using drawio::UniqueFd;

namespace {

// Lines of a stream's output, each behind `tag`; a last line without its
// newline still counts.
void AppendLines(std::string& out, const char* tag, const std::string& text,
                 size_t dropped) {
  size_t at = 0;
  while (at < text.size()) {
    // "a\nb" and "a\nb\n" both give two tagged lines, and empty text gives none. An empty line in
    // the middle keeps its tag.
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) {
      nl = text.size();
    }
    out += tag;
    out.append(text, at, nl - at);
    out += '\n';
    at = nl + 1;
  }
  if (dropped > 0) {
    out += tag;
    out += "[" + std::to_string(dropped) + " more bytes not kept]\n";
  }
}

}  // namespace

std::string FormatRecord(const RunRecord& record) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Broken down as UTC, to agree with the Z in the header.
  tm utc{};
  gmtime_r(&ts.tv_sec, &utc);
  char stamp[64];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  char head[128];
  // Whole milliseconds, cut and not rounded: 123999999 ns prints as 123.
  snprintf(head, sizeof head, "== %s.%03ldZ pid %ld\n", stamp,
           ts.tv_nsec / 1000000, static_cast<long>(getpid()));
  std::string out = head;
  out += "argv:";
  if (!record.argv.empty()) {
    out += ' ';
    out += drawio::ShellWords(record.argv);
  }
  char took[64];
  snprintf(took, sizeof took, "\ntook: %.3f s\n", record.seconds);
  out += took;
  out += "outcome: " + record.outcome + "\n";
  AppendLines(out, "stdout: ", record.out, record.outDropped);
  AppendLines(out, "stderr: ", record.err, record.errDropped);
  return out;
}

Error AppendRecord(const std::string& file, const RunRecord& record) {
  const std::string text = FormatRecord(record);
  const UniqueFd fd(
      open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) {
    return PathError("open", file, errno);
  }
  // A signal can break off the wait for another writer, so that case tries again.
  while (flock(fd.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      break;  // appending is still safe without it on a local file system
    }
  }
  size_t done = 0;
  // A write may take only part of the text, so the loop goes on from `done`. A write of zero bytes
  // sets no errno and is reported as EIO, which also keeps the loop from spinning.
  while (done < text.size()) {
    const ssize_t n = write(fd.Get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return PathError("write", file, n < 0 ? errno : EIO);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace pagecast::adapter
