/*
 * Builds complete transfers out of system calls that may stop early. ReadSome and WriteSome absorb
 * interruptions, and the loops of ReadAll and WriteAll call them until the data ends or a call
 * fails. The overloads that take a name only turn the resulting error number into an Error.
 */
#include "drawio/fd_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include "drawio/unique_fd.h"

namespace pagecast::drawio {
namespace {

Error ReadError(const std::string& name, int errnum, size_t maxSize) {
  // ReadAll uses EFBIG for its own bound, so the message gives that bound instead of the system's
  // text.
  if (errnum == EFBIG) {
    return PathError("read", name,
                     "larger than " + std::to_string(maxSize) + " bytes");
  }
  return PathError("read", name, errnum);
}

}  // namespace

ssize_t ReadSome(int fd, char* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) {
      return n;
    }
  }
}

ssize_t WriteSome(int fd, const char* data, size_t size) {
  for (;;) {
    const ssize_t n = ::write(fd, data, size);
    if (n >= 0 || errno != EINTR) {
      return n;
    }
  }
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = WriteSome(fd, data.data(), data.size());
    // A write that takes nothing would repeat forever, hence EIO. Bytes written before a failure
    // stay written.
    if (n <= 0) {
      return n < 0 ? errno : EIO;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Error WriteAll(int fd, std::string_view data, const std::string& name) {
  const int e = WriteAll(fd, data);
  return e == 0 ? Error() : PathError("write", name, e);
}

int ReadAll(int fd, size_t maxSize, std::string& out) {
  constexpr size_t kChunk = 65536;
  const size_t start = out.size();
  for (;;) {
    const size_t held = out.size() - start;
    // One byte past the bound tells a file of exactly maxSize bytes from a
    // larger one.
    const size_t want = std::min(kChunk, maxSize - held + 1);
    out.resize(start + held + want);
    const ssize_t n = ReadSome(fd, out.data() + start + held, want);
    // Drops the part of the buffer the read did not fill; after an error, out keeps what earlier
    // rounds appended.
    out.resize(start + held + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0) {
      return errno;
    }
    if (n == 0) {
      return 0;
    }
    if (out.size() - start > maxSize) {
      out.resize(start + maxSize);
      return EFBIG;
    }
  }
}

Error ReadAll(int fd, size_t maxSize, std::string& out,
              const std::string& name) {
  const int e = ReadAll(fd, maxSize, out);
  return e == 0 ? Error() : ReadError(name, e, maxSize);
}

Error ReadAt(int fd, uint64_t offset, size_t size, std::string& out,
             const std::string& name) {
  // Replaces the old contents, where ReadAll appends. After a failure out still has the full size,
  // so its contents must not be used.
  out.resize(size);
  size_t done = 0;
  while (done < size) {
    ssize_t n;
    do {
      // pread leaves the descriptor's own position alone, so this does not disturb a ReadAll on
      // the same descriptor.
      n = ::pread(fd, out.data() + done, size - done,
                  static_cast<off_t>(offset + done));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      return PathError("read", name, errno);
    }
    if (n == 0) {
      return PathError("read", name, "unexpected end of file");
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

int LockExclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

Result<std::string> ReadFileAll(const std::string& path, size_t maxSize) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    return {{}, PathError("open", path, errno)};
  }
  std::string text;
  if (Error err = ReadAll(fd.Get(), maxSize, text, path)) {
    // Text read before the failure is dropped, so an oversized file gives an empty value, not its
    // first maxSize bytes.
    return {{}, err};
  }
  return {std::move(text), {}};
}

}  // namespace pagecast::drawio
