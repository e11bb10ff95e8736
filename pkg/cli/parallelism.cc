#include "cli/parallelism.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace pagecast::cli {
namespace {

// The first line of a small file of /proc or /sys; empty when unreadable.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) {
    std::getline(in, line);
  }
  return line.size() > 4096 ? std::string() : line;
}

std::optional<unsigned long long> Number(const std::string& text) {
  if (text.empty() ||
      text.find_first_not_of("0123456789") != std::string::npos ||
      text.size() > 19) {
    return std::nullopt;
  }
  return std::stoull(text);
}

// This process's cgroup path in the hierarchy whose controllers include
// `controller` (v1), or in the unified one ("" for v2), from
// /proc/self/cgroup; nullopt when it is in none.
std::optional<std::string> CgroupPath(const SystemFiles& files,
                                      const std::string& controller) {
  std::ifstream in(files.proc + "/self/cgroup");
  std::string line;
  for (int n = 0; n < 64 && std::getline(in, line); ++n) {
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) {
      continue;
    }
    std::stringstream list(line.substr(a + 1, b - a - 1));
    const std::string path = line.substr(b + 1);
    if (controller.empty()) {
      if (a == 1 && line[0] == '0' && b == 2) {
        return path;
      }
      continue;
    }
    for (std::string c; std::getline(list, c, ',');) {
      if (c == controller) {
        return path;
      }
    }
  }
  return std::nullopt;
}

// The folders of a cgroup from its own up to the hierarchy's root, below
// `mount`. A path that leaves the mount ("..") gives the root alone.
std::vector<std::string> FoldersUp(const std::string& mount, std::string path) {
  std::vector<std::string> out;
  if (path.find("..") != std::string::npos) {
    path = "/";
  }
  for (;;) {
    while (path.size() > 1 && path.back() == '/') {
      path.pop_back();
    }
    out.push_back(mount + (path == "/" ? "" : path));
    if (path.empty() || path == "/") {
      break;
    }
    const size_t slash = path.rfind('/');
    path =
        slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return out;
}

// A CPU limit of quota over period, rounded up; nullopt for none.
std::optional<size_t> Quota(std::optional<unsigned long long> quota,
                            std::optional<unsigned long long> period) {
  if (!quota || !period || *period == 0 || *quota == 0) {
    return std::nullopt;
  }
  return static_cast<size_t>((*quota + *period - 1) / *period);
}

std::optional<size_t> CgroupCpuLimit(const SystemFiles& files) {
  std::optional<size_t> limit;
  auto lower = [&](std::optional<size_t> l) {
    if (l && (!limit || *l < *limit)) {
      limit = l;
    }
  };
  if (auto path = CgroupPath(files, "")) {
    for (const std::string& dir : FoldersUp(files.cgroup, *path)) {
      std::istringstream fields(FirstLine(dir + "/cpu.max"));
      std::string quota;
      std::string period;
      fields >> quota >> period;
      lower(Quota(Number(quota), Number(period)));
    }
  }
  if (auto path = CgroupPath(files, "cpu")) {
    for (const char* mount : {"/cpu", "/cpu,cpuacct"}) {
      const std::string base = files.cgroup + mount;
      for (const std::string& dir : {base + *path, base}) {
        // -1 is no limit, which Number does not read.
        lower(Quota(Number(FirstLine(dir + "/cpu.cfs_quota_us")),
                    Number(FirstLine(dir + "/cpu.cfs_period_us"))));
      }
    }
  }
  return limit;
}

unsigned long long MemAvailable(const SystemFiles& files) {
  std::ifstream in(files.proc + "/meminfo");
  std::string line;
  for (int n = 0; n < 256 && std::getline(in, line); ++n) {
    if (line.starts_with("MemAvailable:")) {
      std::istringstream fields(line.substr(13));
      unsigned long long kib = 0;
      fields >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

std::optional<unsigned long long> Memory(const SystemFiles& files) {
  std::optional<unsigned long long> mem;
  if (const unsigned long long available = MemAvailable(files)) {
    mem = available;
  }
  if (auto path = CgroupPath(files, "")) {
    for (const std::string& dir : FoldersUp(files.cgroup, *path)) {
      const auto max = Number(FirstLine(dir + "/memory.max"));
      if (!max) {
        continue;  // "max", or no such file
      }
      const unsigned long long used =
          Number(FirstLine(dir + "/memory.current")).value_or(0);
      const unsigned long long left = used < *max ? *max - used : 0;
      mem = mem ? std::min(*mem, left) : left;
    }
  }
  return mem;
}

}  // namespace

size_t UsableCpus(const SystemFiles& files) {
  size_t cpus = files.affinityCpus;
  if (cpus == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      cpus = static_cast<size_t>(CPU_COUNT(&set));
    } else if (const long online = sysconf(_SC_NPROCESSORS_ONLN); online > 0) {
      cpus = static_cast<size_t>(online);
    }
  }
  if (const auto limit = CgroupCpuLimit(files)) {
    cpus = std::min(cpus, *limit);
  }
  return std::max<size_t>(cpus, 1);
}

unsigned long long AvailableMemory(const SystemFiles& files) {
  return Memory(files).value_or(0);
}

size_t ParallelJobs(unsigned long long bytesPerJob, const SystemFiles& files) {
  size_t n = UsableCpus(files);
  const auto mem = Memory(files);
  if (mem && bytesPerJob > 0) {
    n = std::min<size_t>(n, static_cast<size_t>(*mem / bytesPerJob));
  }
  return std::max<size_t>(n, 1);
}

}  // namespace pagecast::cli
