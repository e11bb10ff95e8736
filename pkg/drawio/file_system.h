#pragma once

// The operating system's file access as the export engine uses it: the
// status of a path, opening a file, listing a folder, and making the folders
// that an output path needs.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "drawio/error.h"
#include "drawio/stream.h"

namespace pagecast::drawio {

// The status of a path, links followed: whether it is a folder, and which
// file it is (device and inode), so that two paths to one folder compare
// equal.
struct FileStatus {
  bool IsDir = false;
  dev_t Dev = 0;
  ino_t Ino = 0;
  bool SameFile(const FileStatus& o) const {
    return Dev == o.Dev && Ino == o.Ino;
  }
};

// The status of `path`, following links. Fails with "stat <path>:
// <reason>".
Result<FileStatus> StatOsPath(const std::string& path);

// Opens `path` read-only, whatever kind of file it is, without waiting: a
// named pipe opens at once, with or without a writer, and reads give what is
// there. A failed open reports "open <path>: <reason>", a failed read
// "read <path>: <reason>".
Result<std::unique_ptr<Reader>> OpenOsFile(const std::string& path);

// Lists `path` with its entries sorted by name in ascending byte order,
// each with the kind of file it is (a link: the kind it points to).
// Fails with "open <path>: <reason>" or "readdirent <path>: <reason>".
Result<std::vector<DirEntry>> ReadOsDir(const std::string& path);

// Creates `dir` and its missing parents, like mkdir -p. Fails with
// "mkdir <folder>: <reason>", naming the folder that could not be made.
Error MakeDirs(const std::string& dir);

// Creates `dir` (mode 0700) when it is missing, its parent being there,
// and takes it only when it is a real folder, not a link, that this user
// owns and nobody else may enter: no other user can plant a file in it or
// reach what it holds. Fails with "<op> <dir>: <reason>".
Error PrivateFolder(const std::string& dir);

}  // namespace pagecast::drawio
