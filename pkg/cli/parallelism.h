#pragma once

// How many jobs this process should run at once: one per CPU that it may
// use, within the memory there is. The CPUs are those of its affinity mask
// (sched_getaffinity, as taskset sets it), fewer when its cgroup's CPU
// limit allows less (cgroup v2's cpu.max along the cgroup's path, or v1's
// cpu.cfs_quota_us over cpu.cfs_period_us): a container given two CPUs of
// a large machine runs two jobs, not one per CPU of the machine. The
// memory is MemAvailable, or what the cgroup's memory.max leaves when that
// is less. Shared by the render server's pool of tabs and pagecast-plan's
// --jobs default, the manifest's pool depth.

#include <cstddef>
#include <string>

namespace pagecast::cli {

// Where the counts are read; tests point them at a fake tree.
struct SystemFiles {
  std::string proc = "/proc";
  std::string cgroup = "/sys/fs/cgroup";
  // The affinity mask's count; 0 asks sched_getaffinity (tests give one).
  size_t affinityCpus = 0;
};

// The CPUs this process may use: its affinity mask's count, lowered to the
// cgroup's limit rounded up (a quota of 1.5 CPUs is 2); at least 1.
size_t UsableCpus(const SystemFiles& files = {});

// The bytes of memory this process may still use: MemAvailable, lowered
// to memory.max minus memory.current of its cgroup; 0 when unknown.
unsigned long long AvailableMemory(const SystemFiles& files = {});

// UsableCpus, lowered so that each job has `bytesPerJob` of the available
// memory (when that is known); at least 1.
size_t ParallelJobs(unsigned long long bytesPerJob,
                    const SystemFiles& files = {});

}  // namespace pagecast::cli
