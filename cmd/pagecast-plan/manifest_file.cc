/*
 * Swaps a file for a new version through a temporary file and a rename, sets a file's times with
 * its inputs in mind, and tells whether a descriptor and a path lead to the same regular file. The
 * functions share no state and report failure through their return values.
 */
#include "cmd/pagecast-plan/manifest_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cli/report.h"
#include "drawio/path.h"
#include "drawio/unique_fd.h"

namespace pagecast::plan {

using drawio::Error;
using drawio::PathError;

namespace {

bool Later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

Error ReplaceFile(const std::string& path, std::string_view text) {
  // The same folder keeps both names on one file system, which rename needs.
  std::string tmp = path + ".tmp.XXXXXX";
  const drawio::UniqueFd fd(mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) {
    return PathError("create", tmp, errno);
  }
  // mkostemp makes the file 0600; a manifest is as readable as any file.
  const mode_t mask = umask(0);
  // umask can only be read by setting it, so the old value goes back at once; a mask of 022 gives
  // mode 0644.
  umask(mask);
  Error err;
  if (fchmod(fd.Get(), 0666 & ~mask) != 0) {
    err = PathError("chmod", tmp, errno);
  } else if (const int e = cli::WriteAll(fd.Get(), text); e != 0) {
    err = PathError("write", tmp, e);
  } else if (rename(tmp.c_str(), path.c_str()) != 0) {
    err = PathError("rename", tmp, errno);
  }
  if (err) {
    unlink(tmp.c_str());
  }
  return err;
}

Error DateAfterInputs(int fd, const std::string& path,
                      const std::vector<std::string>& inputs) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timespec newest = now;
  for (const std::string& in : inputs) {
    struct stat st {};
    if (stat(in.c_str(), &st) == 0 && Later(st.st_mtim, newest)) {
      newest = st.st_mtim;
    }
  }
  timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  // Only an input later than now changes the times; otherwise UTIME_NOW stays.
  if (Later(newest, now)) {
    times[0] = newest;
    times[1] = newest;
  }
  const int rc = fd >= 0 ? futimens(fd, times)
                         : utimensat(AT_FDCWD, path.c_str(), times, 0);
  return rc == 0 ? Error() : PathError("utimensat", path, errno);
}

bool IsSameFile(int fd, const std::string& path) {
  struct stat a {};
  struct stat b {};
  // Device and inode together identify a file, so another link to it also matches; a missing path
  // gives false.
  return fstat(fd, &a) == 0 && S_ISREG(a.st_mode) &&
         stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace pagecast::plan
