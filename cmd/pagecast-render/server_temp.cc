#include "cmd/pagecast-render/server_temp.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "browser/proc_info.h"
#include "drawio/fd_io.h"
#include "drawio/unique_fd.h"

namespace pagecast::render {
namespace {

constexpr std::string_view kPrefix = "s";
constexpr const char* kStartFile = "/start";

// The pid in a folder's name, or false when it is not one of a server's.
bool ParseName(std::string_view name, pid_t& pid) {
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) {
    return false;
  }
  name.remove_prefix(kPrefix.size());
  const auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
  return r.ec == std::errc() && r.ptr == name.data() + name.size() && pid > 0;
}

// The start time the folder at `path` keeps, or nullopt.
std::optional<unsigned long long> StartOf(const std::string& path) {
  const drawio::UniqueFd fd(
      open((path + kStartFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::string text;
  if (!fd || drawio::ReadAll(fd.Get(), 32, text) != 0) {
    return std::nullopt;
  }
  unsigned long long start = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), start);
  if (r.ec != std::errc() || r.ptr == text.data()) {
    return std::nullopt;
  }
  return start;
}

// Whether the server of the folder at `path`, of `pid`, still runs.
bool Runs(const std::string& path, pid_t pid) {
  const auto stat = browser::ReadStat(pid);
  if (!stat || stat->state == 'Z') {
    return false;
  }
  const auto start = StartOf(path);
  return !start || *start == stat->startTicks;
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
  std::string path =
      base + "/" + std::string(kPrefix) + std::to_string(getpid());
  int rc = mkdir(path.c_str(), 0700);
  if (rc != 0 && errno == EEXIST) {
    // This pid's, so no running server's: left by one that had the pid
    // before and went (links are removed, not followed).
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    rc = mkdir(path.c_str(), 0700);
  }
  if (rc != 0) {
    return {{}, drawio::PathError("mkdir", path, errno)};
  }
  ServerTemp t;
  t.path_ = std::move(path);
  const std::string start = t.path_ + kStartFile;
  const drawio::UniqueFd fd(
      open(start.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
           0600));
  if (!fd) {
    return {{}, drawio::PathError("create", start, errno)};
  }
  if (drawio::Error err = drawio::WriteAll(
          fd.Get(), std::to_string(self->startTicks) + "\n", start)) {
    return {{}, err};
  }
  return {std::move(t), {}};
}

Leftovers RemoveLeftovers(const std::string& base) {
  Leftovers out;
  DIR* dir = opendir(base.c_str());
  if (dir == nullptr) {
    out.errs.push_back(drawio::PathError("open", base, errno));
    return out;
  }
  std::vector<std::pair<std::string, pid_t>> names;
  while (const dirent* e = readdir(dir)) {
    pid_t pid = 0;
    if (ParseName(e->d_name, pid)) {
      names.emplace_back(e->d_name, pid);
    }
  }
  closedir(dir);
  for (const auto& [name, pid] : names) {
    std::string path = base;
    path += '/';
    path += name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid() || Runs(path, pid)) {
      continue;  // a link, a file, another user's, or a server's that runs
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
