#include "cache/file_bytes.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "drawio/fd_io.h"
#include "drawio/unique_fd.h"

namespace pagecast::cache {

using drawio::Error;
using drawio::PathError;
using drawio::Result;
using drawio::UniqueFd;

// `max` is passed on to the read as well as checked here, because a pipe has no size to check and
// a regular file can grow after fstat.
Result<std::string> ReadBounded(int fd, const std::string& path, uint64_t max) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return {{}, PathError("stat", path, errno)};
  }
  // A file that says it is too large is refused unread.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max) {
    return {{}, PathError("read", path, EFBIG)};
  }
  std::string out;
  if (Error err = drawio::ReadAll(fd, static_cast<size_t>(max), out, path)) {
    return {{}, err};
  }
  return {std::move(out), {}};
}

Result<std::string> ReadBounded(const std::string& path, uint64_t max) {
  const UniqueFd fd(
      open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    return {{}, PathError("open", path, errno)};
  }
  return ReadBounded(fd.Get(), path, max);
}

std::string RandomTag() {
  unsigned char bytes[6] = {};
  if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
    // Without the random source, the clock and the process tell runs apart;
    // O_EXCL catches the rest.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // tv_nsec is below 10^9 and so below 2^30, which leaves the shifted process id in bits of its
    // own.
    const uint64_t mix = static_cast<uint64_t>(ts.tv_nsec) ^
                         (static_cast<uint64_t>(getpid()) << 30);
    std::memcpy(bytes, &mix, sizeof bytes);
  }
  char tag[16];
  snprintf(tag, sizeof tag, "%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1],
           bytes[2], bytes[3], bytes[4], bytes[5]);
  return tag;
}

Error ReplaceFile(const std::string& path, std::string_view bytes,
                  mode_t mode) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ReplaceFileAt(AT_FDCWD, "", path, bytes, mode);
  }
  return ReplaceFileAt(AT_FDCWD, slash == 0 ? "/" : path.substr(0, slash),
                       path.substr(slash + 1), bytes, mode);
}

Error ReplaceFileAt(int dir, const std::string& dirPath,
                    const std::string& name, std::string_view bytes,
                    mode_t mode) {
  // Names are relative to `dir`; with AT_FDCWD they carry the folder.
  const std::string shown =
      dirPath.empty() || dirPath.back() == '/' ? dirPath : dirPath + "/";
  const std::string prefix = dir == AT_FDCWD ? shown : "";
  std::string temporary;
  UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    temporary =
        ".pagecast-" + std::to_string(getpid()) + "-" + RandomTag() + ".tmp";
    fd.Reset(openat(dir, (prefix + temporary).c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    mode));
    if (!fd && errno != EEXIST) {
      break;
    }
  }
  if (!fd) {
    return PathError("open", shown + temporary, errno);
  }
  Error err = drawio::WriteAll(fd.Get(), bytes, shown + temporary);
  if (!err && close(fd.Release()) != 0) {
    err = PathError("close", shown + temporary, errno);
  }
  if (!err && renameat(dir, (prefix + temporary).c_str(), dir,
                       (prefix + name).c_str()) != 0) {
    err = PathError("write", shown + name, errno);
  }
  if (err) {
    unlinkat(dir, (prefix + temporary).c_str(), 0);
  }
  return err;
}

}  // namespace pagecast::cache
