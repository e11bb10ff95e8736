#include "cache/store_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pagecast::cache {

using drawio::Error;
using drawio::PathError;
using drawio::Result;
using drawio::UniqueFd;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Error CheckStat(const struct stat& st, const std::string& dir, bool shared) {
  if (!S_ISDIR(st.st_mode)) {
    return PathError("use", dir, "not a folder");
  }
  if (shared) {
    return {};
  }
  if (st.st_uid != geteuid()) {
    return PathError("use", dir, "it belongs to another user");
  }
  if ((st.st_mode & S_IWOTH) != 0 ||
      ((st.st_mode & S_IWGRP) != 0 && st.st_gid != getegid())) {
    return PathError("use", dir, "others may write it");
  }
  return {};
}

}  // namespace

Error CheckStoreFolder(const std::string& dir, bool shared) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    return PathError("stat", dir, errno);
  }
  if (S_ISLNK(st.st_mode)) {
    // The user's own link to the store is theirs to make, and its target
    // is what is checked; one that another user planted is not used.
    if (!shared && st.st_uid != geteuid()) {
      return PathError("use", dir, "a link of another user");
    }
    if (stat(dir.c_str(), &st) != 0) {
      return PathError("stat", dir, errno);
    }
  }
  return CheckStat(st, dir, shared);
}

Result<UniqueFd> OpenStoreFolder(const std::string& dir,
                                 const std::vector<std::string>& names,
                                 bool create, bool shared) {
  if (Error err = CheckStoreFolder(dir, shared)) {
    return {UniqueFd(), err};
  }
  UniqueFd at(open(dir.c_str(), kFolderFlags & ~O_NOFOLLOW));
  if (!at) {
    return {UniqueFd(), PathError("open", dir, errno)};
  }
  struct stat st {};
  if (fstat(at.Get(), &st) != 0) {
    return {UniqueFd(), PathError("stat", dir, errno)};
  }
  if (Error err = CheckStat(st, dir, shared)) {
    return {UniqueFd(), err};  // it changed since it was checked
  }
  std::string path = dir;
  for (const std::string& name : names) {
    path += "/" + name;
    UniqueFd next(openat(at.Get(), name.c_str(), kFolderFlags));
    if (!next && errno == ENOENT && create) {
      if (mkdirat(at.Get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return {UniqueFd(), PathError("mkdir", path, errno)};
      }
      next.Reset(openat(at.Get(), name.c_str(), kFolderFlags));
    }
    if (!next) {
      const int e = errno;
      return {UniqueFd(), e == ELOOP || e == ENOTDIR
                              ? PathError("use", path, "not a folder (a link?)")
                              : PathError("open", path, e)};
    }
    if (fstat(next.Get(), &st) != 0) {
      return {UniqueFd(), PathError("stat", path, errno)};
    }
    if (Error err = CheckStat(st, path, shared)) {
      return {UniqueFd(), err};
    }
    at = std::move(next);
  }
  return {std::move(at), {}};
}

}  // namespace pagecast::cache
