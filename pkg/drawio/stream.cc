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

}  // namespace

Result<std::unique_ptr<Reader>> OpenOsFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a
  // named pipe; reading one then gives what is there, or its end at once.
  UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    return {nullptr, PathError("open", path, errno)};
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
    unsigned char type = ent->d_type;
    if (type == DT_UNKNOWN) {
      // Some file systems do not fill d_type; ask the entry itself, without
      // following a link, since a link is never a folder here.
      struct stat st {};
      if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = static_cast<unsigned char>(IFTODT(st.st_mode));
      }
    }
    bool special =
        type == DT_FIFO || type == DT_SOCK || type == DT_CHR || type == DT_BLK;
    if (type == DT_LNK) {
      // A link is read as a file, so what it points to decides. A dangling
      // or looping link is left to the open, which names the reason.
      struct stat st {};
      special = ::fstatat(::dirfd(dir), ent->d_name, &st, 0) == 0 &&
                !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), type == DT_DIR, special});
  }
  std::sort(
      entries.begin(), entries.end(),
      [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return {std::move(entries), Error()};
}

}  // namespace pagecast::drawio
