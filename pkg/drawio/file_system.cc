#include "drawio/file_system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "drawio/fd_io.h"
#include "drawio/unique_fd.h"

namespace pagecast::drawio {

namespace {

class OsFile final : public Reader {
 public:
  OsFile(std::string path, UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}

  ReadResult Read(std::span<char> buf) override {
    const ssize_t n = ReadSome(fd_.Get(), buf.data(), buf.size());
    if (n < 0) {
      return {0, PathError("read", path_, errno)};
    }
    return {static_cast<size_t>(n), Error()};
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
    entries.push_back(
        {std::string(name), type == DT_DIR, special, type == DT_LNK});
  }
  std::sort(
      entries.begin(), entries.end(),
      [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return {std::move(entries), Error()};
}

Result<FileStatus> StatOsPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return {{}, PathError("stat", path, errno)};
  }
  return {{S_ISDIR(st.st_mode), st.st_dev, st.st_ino}, Error()};
}

Error MakeDirs(const std::string& dir) {
  // Walk up to the nearest folder that exists, then create the rest
  // downwards, reporting the folder whose creation failed.
  std::vector<std::string> missing;
  std::string p = dir;
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return PathError("mkdir", p, ENOTDIR);
      }
      break;
    }
    missing.push_back(p);
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos || slash == 0) {
      break;
    }
    p.resize(slash);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0) {
      const int err = errno;
      struct stat st {};
      if (::lstat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        continue;  // made meanwhile by someone else
      }
      return PathError("mkdir", *it, err);
    }
  }
  return Error();
}

Error PrivateFolder(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return PathError("mkdir", dir, errno);
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    return PathError("stat", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return PathError("use", dir, "not a folder");
  }
  if (st.st_uid != geteuid()) {
    return PathError("use", dir, "it belongs to another user");
  }
  if ((st.st_mode & 077) != 0) {
    return PathError("use", dir, "others may enter it");
  }
  return {};
}

}  // namespace pagecast::drawio
