/*
 * Unpacks the web application of an archive into a per-user cache and returns the folder.
 * ExtractWebapp derives the final name from the archive's size and time and returns at once if
 * that folder exists. Otherwise it locates the application in the archive, writes its files into a
 * Scratch folder in the same cache, and renames that folder to the final name. Any error before
 * the rename leaves Scratch to delete the partial copy, so the final name must be given last.
 */
#include "render/webapp_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "drawio/asar.h"
#include "drawio/fd_io.h"
#include "drawio/unique_fd.h"
#include "render/status.h"

namespace pagecast::render {

using drawio::Error;
using drawio::PathError;
using drawio::Result;
using drawio::UniqueFd;

namespace {

// The largest file the web application has is a few MB.
constexpr uint64_t kMaxFile = uint64_t{256} << 20;

// A temporary folder, removed with its content unless kept.
class Scratch {
 public:
  explicit Scratch(std::string path) : path_(std::move(path)) {}
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (!path_.empty()) {
      std::error_code ec;
      // The error_code form keeps remove_all from throwing on file system errors inside a
      // destructor.
      std::filesystem::remove_all(path_, ec);
    }
  }
  const std::string& Path() const { return path_; }
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

// `dir` made if missing, and checked: a folder (not a link) of this user
// that nobody else may write to.
Error OwnFolder(const std::string& dir) {
  // EEXIST is no failure here: the checks below judge an existing folder and a new one alike. They
  // use lstat, since stat would follow a link and pass its target.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return PathError("mkdir", dir, errno);
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    return PathError("stat", dir, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return PathError("cache", dir, "not a folder");
  }
  if (st.st_uid != geteuid()) {
    return PathError("cache", dir, "belongs to another user");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return PathError("cache", dir, "others may write to it");
  }
  return {};
}

Result<std::string> CacheFolder() {
  std::string base;
  // A relative XDG_CACHE_HOME is ignored like an unset one, and HOME is tried next.
  if (const char* xdg = getenv("XDG_CACHE_HOME");
      xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = getenv("HOME");
             home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.cache";
  } else {
    return {{},
            drawio::TextError("no cache folder: set XDG_CACHE_HOME or HOME")};
  }
  if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
    return {{}, PathError("mkdir", base, errno)};
  }
  // The order matters: mkdir makes one level at a time, so the parent has to come first.
  for (const std::string& dir :
       {base + "/pagecast", base + "/pagecast/webapp"}) {
    if (Error err = OwnFolder(dir)) {
      return {{}, err};
    }
  }
  return {base + "/pagecast/webapp", {}};
}

Error WriteNew(const std::string& path, const std::string& bytes) {
  // O_EXCL makes an existing name an error, so two entries of an archive with the same path stop
  // the extraction.
  const UniqueFd fd(open(path.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0644));
  if (!fd) {
    return PathError("open", path, errno);
  }
  return drawio::WriteAll(fd.Get(), bytes, path);
}

// Makes the folders of `rel` below `root`.
Error MakeParents(const std::string& root, const std::string& rel) {
  // For js/a/b.js this makes js, then js/a. The part after the last slash is the file itself and
  // is left to WriteNew. Folders shared with earlier files give EEXIST, which is accepted.
  for (size_t slash = rel.find('/'); slash != std::string::npos;
       slash = rel.find('/', slash + 1)) {
    const std::string dir = root + "/" + rel.substr(0, slash);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return PathError("mkdir", dir, errno);
    }
  }
  return {};
}

Error Extract(const drawio::AsarArchive& archive, const std::string& prefix,
              const std::string& into) {
  for (const drawio::AsarEntry& e : archive.Files()) {
    // An empty prefix matches every entry, which is the case of an application at the archive's
    // root.
    if (e.path.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    const std::string rel = e.path.substr(prefix.size());
    if (Error err = MakeParents(into, rel)) {
      return err;
    }
    auto bytes = archive.Read(e, kMaxFile);
    if (bytes.err) {
      return bytes.err;
    }
    std::string path = into;
    path += '/';
    path += rel;
    if (Error err = WriteNew(path, bytes.value)) {
      return err;
    }
  }
  return {};
}

}  // namespace

Result<std::string> ExtractWebapp(const std::string& archivePath) {
  struct stat st {};
  if (stat(archivePath.c_str(), &st) != 0) {
    return {{}, PathError("stat", archivePath, errno)};
  }
  auto cache = CacheFolder();
  if (cache.err) {
    return {{}, cache.err};
  }
  // A size of 10 and a time of 2 s and 5 ns give 10-2000000005. A changed archive thus gets a new
  // folder.
  const std::string key =
      std::to_string(st.st_size) + "-" +
      std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL +
                     st.st_mtim.tv_nsec);
  const std::string final = cache.value + "/" + key;
  struct stat done {};
  if (lstat(final.c_str(), &done) == 0 && S_ISDIR(done.st_mode) &&
      done.st_uid == geteuid()) {
    return {final, {}};
  }
  auto archive = drawio::AsarArchive::Open(archivePath);
  if (archive.err) {
    return {{}, archive.err};
  }
  std::string prefix;
  if (archive.value.Find("export3.html") == nullptr) {
    prefix = kArchivedWebapp;
    if (archive.value.Find(prefix + "export3.html") == nullptr) {
      return {{},
              PathError("read", archivePath,
                        "no export3.html at its root or under " + prefix)};
    }
  }
  // mkdtemp replaces the X characters in place, so this string cannot be const. Staying in the
  // cache folder keeps the later rename within one directory.
  std::string temp = cache.value + "/." + key + "-XXXXXX";
  if (mkdtemp(temp.data()) == nullptr) {
    return {{}, PathError("mkdtemp", temp, errno)};
  }
  Scratch scratch(temp);
  // mkdtemp creates the folder with mode 0700; this gives it the mode MakeParents uses for the
  // folders inside.
  if (chmod(temp.c_str(), 0755) != 0) {
    return {{}, PathError("chmod", temp, errno)};
  }
  if (Error err = Extract(archive.value, prefix, temp)) {
    return {{}, err};
  }
  if (rename(temp.c_str(), final.c_str()) != 0) {
    // Another run put its copy in place first: the same files.
    if (errno != EEXIST && errno != ENOTEMPTY) {
      return {{}, PathError("rename", temp, errno)};
    }
  } else {
    // The temporary name no longer exists after the rename. In the branch above it still does, and
    // scratch removes the surplus copy.
    scratch.Keep();
  }
  return {final, {}};
}

}  // namespace pagecast::render
