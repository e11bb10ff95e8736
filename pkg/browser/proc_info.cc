/*
 * Reads facts about processes from /proc as text and parses them: children by thread, one stat
 * line, one environment. The public functions share ReadProc, which gives an empty string for a
 * file it cannot open, so a process that has vanished yields no children, nullopt or false.
 * Nothing is kept between calls, and each result is a snapshot that may be stale by the time it is
 * used.
 */
#include "browser/proc_info.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string_view>

#include "drawio/unique_fd.h"

namespace pagecast::browser {
namespace {

using drawio::UniqueFd;

// Reads a small file of /proc whole, up to `limit` bytes.
std::string ReadProc(const std::string& path, size_t limit) {
  std::string text;
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return text;
  }
  char buf[4096];
  while (text.size() < limit) {
    const ssize_t n = read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// Whether a NUL-separated environment holds `entry` as one of its entries.
bool HasEntry(std::string_view env, std::string_view entry) {
  for (size_t at = 0; at < env.size();) {
    // The last entry may lack its closing NUL: find then gives npos and min cuts it to the end. In
    // "A=1\0B=2" the entries span 0 to 3 and 4 to 7.
    const size_t end = std::min(env.find('\0', at), env.size());
    if (env.substr(at, end - at) == entry) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

}  // namespace

std::vector<pid_t> OwnChildren() {
  std::vector<pid_t> out;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) {
    return out;
  }
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') {
      continue;
    }
    const std::string list = ReadProc(
        std::string("/proc/self/task/") + task->d_name + "/children", 1 << 20);
    const char* p = list.c_str();
    char* end = nullptr;
    // strtol leaves `end` at `p` once no number follows, which ends the loop: "12 34 " gives 12,
    // then 34, then stops at the blank.
    for (long pid = strtol(p, &end, 10); end != p; pid = strtol(p, &end, 10)) {
      out.push_back(static_cast<pid_t>(pid));
      p = end;
    }
  }
  closedir(tasks);
  return out;
}

std::optional<ProcStat> ReadStat(pid_t pid) {
  const std::string text =
      ReadProc("/proc/" + std::to_string(pid) + "/stat", 4096);
  // "pid (name) state ppid pgrp session ..."; the name may hold anything
  // but ends at the last parenthesis. The start time is field 22.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(text.substr(close + 1));
  ProcStat st;
  long ignored = 0;
  fields >> st.state >> ignored >> ignored >> st.session;
  // Session was field 6, so this skips fields 7 to 21 and leaves the stream at 22.
  for (int field = 7; field < 22; ++field) {
    fields >> ignored;
  }
  fields >> st.startTicks;
  // A failed extraction makes the later ones fail too, so one check covers a short or malformed
  // line.
  if (!fields) {
    return std::nullopt;
  }
  return st;
}

bool EnvironmentHolds(pid_t pid, std::string_view entry) {
  const std::string env =
      ReadProc("/proc/" + std::to_string(pid) + "/environ", kMaxEnvironment);
  return HasEntry(env, entry);
}

}  // namespace pagecast::browser
