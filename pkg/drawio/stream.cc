#include "pkg/drawio/stream.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "pkg/drawio/unique_fd.h"

namespace pagecast::drawio {

namespace {

constexpr const char* kNotRegular = "not a regular file";

class OsFile final : public Reader {
 public:
  OsFile(std::string path, UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}

  ReadResult Read(std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_.Get(), buf.data(), buf.size());
      if (n >= 0) {
        return {static_cast<size_t>(n), Error()};
      }
      if (errno != EINTR) {
        return {0, PathError("read", path_, errno)};
      }
    }
  }

  Error Close() override {
    if (::close(fd_.Release()) != 0 && errno != EINTR) {
      return PathError("close", path_, errno);
    }
    return Error();
  }

 private:
  std::string path_;
  UniqueFd fd_;
};

bool Openable(mode_t mode) {
  return S_ISREG(mode) || S_ISDIR(mode);
}

}  // namespace

Result<std::unique_ptr<Reader>> OpenOsFile(const std::string& path) {
  // O_NONBLOCK keeps the open itself from waiting for a writer when the
  // path is a named pipe; the type check below then refuses it.
  UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    const int err = errno;
    struct stat st {};
    // A socket cannot be opened at all (ENXIO); name it like the others.
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 &&
        !Openable(st.st_mode)) {
      return {nullptr, PathError("open", path, kNotRegular)};
    }
    return {nullptr, PathError("open", path, err)};
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    return {nullptr, PathError("open", path, errno)};
  }
  if (!Openable(st.st_mode)) {
    return {nullptr, PathError("open", path, kNotRegular)};
  }
  return {std::make_unique<OsFile>(path, std::move(fd)), Error()};
}

Result<std::vector<DirEntry>> ReadOsDir(const std::string& path) {
  UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOCTTY));
  if (!fd) {
    return {{}, PathError("open", path, errno)};
  }
  DIR* dir = ::fdopendir(fd.Get());
  if (dir == nullptr) {
    return {{}, PathError("open", path, errno)};
  }
  fd.Release();  // the DIR stream owns it now
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};

  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) {
        return {{}, PathError("readdirent", path, errno)};
      }
      break;
    }
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") {
      continue;
    }
    bool isDir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      // Some file systems do not fill d_type; ask the entry itself, without
      // following a link, since a link is never a folder here.
      struct stat st {};
      isDir =
          ::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), isDir});
  }
  std::sort(
      entries.begin(), entries.end(),
      [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return {std::move(entries), Error()};
}

}  // namespace pagecast::drawio
