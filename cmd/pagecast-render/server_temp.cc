#include "cmd/pagecast-render/server_temp.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "browser/proc_info.h"

namespace pagecast::render {
namespace {

constexpr std::string_view kPrefix = "server-";

// The pid and start time in a folder's name, or false when it is not one
// of a server's.
bool ParseName(std::string_view name, pid_t& pid, unsigned long long& start) {
  if (!name.starts_with(kPrefix)) {
    return false;
  }
  name.remove_prefix(kPrefix.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos) {
    return false;
  }
  const std::string_view p = name.substr(0, dash);
  const std::string_view s = name.substr(dash + 1);
  const auto a = std::from_chars(p.data(), p.data() + p.size(), pid);
  const auto b = std::from_chars(s.data(), s.data() + s.size(), start);
  return a.ec == std::errc() && a.ptr == p.data() + p.size() && pid > 0 &&
         b.ec == std::errc() && b.ptr == s.data() + s.size() && !p.empty() &&
         !s.empty();
}

// Whether the process `pid` that started at `start` still runs.
bool Runs(pid_t pid, unsigned long long start) {
  const auto stat = browser::ReadStat(pid);
  return stat && stat->state != 'Z' && stat->startTicks == start;
}

}  // namespace

ServerTemp::ServerTemp(ServerTemp&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

ServerTemp::~ServerTemp() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // links removed, not followed
  }
}

drawio::Result<ServerTemp> ServerTemp::Make(const std::string& base) {
  const auto self = browser::ReadStat(getpid());
  if (!self) {
    return {{}, drawio::TextError("/proc does not tell this process's start")};
  }
  std::string path = base + "/" + std::string(kPrefix) +
                     std::to_string(getpid()) + "-" +
                     std::to_string(self->startTicks);
  if (mkdir(path.c_str(), 0700) != 0) {
    return {{}, drawio::PathError("mkdir", path, errno)};
  }
  ServerTemp t;
  t.path_ = std::move(path);
  return {std::move(t), {}};
}

Leftovers RemoveLeftovers(const std::string& base) {
  Leftovers out;
  DIR* dir = opendir(base.c_str());
  if (dir == nullptr) {
    out.errs.push_back(drawio::PathError("open", base, errno));
    return out;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir)) {
    pid_t pid = 0;
    unsigned long long start = 0;
    if (ParseName(e->d_name, pid, start) && !Runs(pid, start)) {
      names.emplace_back(e->d_name);
    }
  }
  closedir(dir);
  for (const std::string& name : names) {
    const std::string path = base + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid()) {
      continue;  // a link, a file, or another user's: not a server's folder
    }
    // The browsers of a server killed a moment ago may still be ending,
    // and writing into their profiles meanwhile: a few more tries.
    std::error_code ec;
    for (int tries = 0; tries < 20; ++tries) {
      ec.clear();
      std::filesystem::remove_all(path, ec);
      if (!ec || (ec.value() != ENOENT && ec.value() != ENOTEMPTY)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ec) {
      out.errs.push_back(drawio::PathError("remove", path, ec.value()));
    } else {
      out.removed.push_back(name);
    }
  }
  return out;
}

}  // namespace pagecast::render
