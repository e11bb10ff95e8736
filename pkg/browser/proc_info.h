#pragma once

// What /proc tells of the processes around this one: its children (the
// orphans it adopted as a subreaper among them), a process's state, session
// and start, and whether its environment holds an entry. Every read is
// bounded; a process that is gone reads as nothing.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace pagecast::browser {

// The most of a process's environment read.
inline constexpr size_t kMaxEnvironment = size_t{4} << 20;

// The children of every thread of this process.
std::vector<pid_t> OwnChildren();

struct ProcStat {
  char state = '?';                   // 'Z' for a zombie
  long session = -1;                  // its session's id
  unsigned long long startTicks = 0;  // clock ticks after boot
};
std::optional<ProcStat> ReadStat(pid_t pid);

// Whether the process's environment holds `entry` ("NAME=value") as one of
// its entries. A zombie's environment is empty.
bool EnvironmentHolds(pid_t pid, std::string_view entry);

}  // namespace pagecast::browser
