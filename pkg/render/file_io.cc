#include "render/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

#include "drawio/fd_io.h"
#include "drawio/unique_fd.h"

namespace pagecast::render {

using drawio::Error;
using drawio::PathError;
using drawio::Result;
using drawio::UniqueFd;

namespace {

// The temporary being written, for RemovePendingOutputs; one at a time,
// since outputs are written one after the other.
std::array<char, 4096> pendingPath{};
// Cleared before pendingPath changes and set after, so code that interrupts SetPending finds a
// whole path or none.
std::atomic<bool> pending{false};

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

Error WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A zero return sets no errno and would repeat forever, so it is reported as EIO.
    if (n <= 0) {
      return PathError("write", path, n < 0 ? errno : EIO);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Marks `path` as the pending temporary, or clears the mark (nullptr).
void SetPending(const std::string* path) {
  pending.store(false);
  // Strictly smaller leaves room for the closing NUL; a longer path stays unmarked.
  if (path != nullptr && path->size() < pendingPath.size()) {
    std::memcpy(pendingPath.data(), path->c_str(), path->size() + 1);
    pending.store(true);
  }
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path, size_t maxSize) {
  // O_NONBLOCK keeps open from hanging on a FIFO without a writer; the type check below then
  // rejects it.
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    return {{}, PathError("open", path, errno)};
  }
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0) {
    return {{}, PathError("stat", path, errno)};
  }
  if (!S_ISREG(st.st_mode)) {
    return {{}, PathError("open", path, "not a regular file")};
  }
  std::string out;
  if (Error err = drawio::ReadAll(fd.Get(), maxSize, out, path)) {
    return {{}, err};
  }
  return {std::move(out), {}};
}

Error WriteOutput(const std::string& path, std::string_view bytes) {
  const std::string folder = FolderOf(path);
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) {
    return PathError("output folder", folder, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return PathError("output folder", folder, ENOTDIR);
  }
  const size_t slash = path.rfind('/');
  const std::string base =
      slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string prefix =
      path.substr(0, slash == std::string::npos ? 0 : slash + 1) + "." +
      base.substr(0, 64) + ".pagecast-" + std::to_string(getpid()) + "-";
  UniqueFd fd;
  std::string temp;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    temp = prefix + std::to_string(attempt) + ".tmp";
    SetPending(&temp);
    fd.Reset(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd && errno != EEXIST) {
      SetPending(nullptr);
      return PathError("open", temp, errno);
    }
  }
  if (!fd) {
    SetPending(nullptr);
    return PathError("open", temp, EEXIST);
  }
  Error err = WriteAll(fd.Get(), bytes, temp);
  if (!err && fsync(fd.Get()) != 0) {
    err = PathError("fsync", temp, errno);
  }
  const int fdNum = fd.Release();
  if (close(fdNum) != 0 && !err) {
    err = PathError("close", temp, errno);
  }
  if (!err && rename(temp.c_str(), path.c_str()) != 0) {
    err = PathError("write", path, errno);
  }
  if (err) {
    unlink(temp.c_str());
  }
  SetPending(nullptr);
  return err;
}

void RemovePendingOutputs() noexcept {
  if (pending.load()) {
    unlink(pendingPath.data());
  }
}

}  // namespace pagecast::render
