#pragma once

// A share of the plan for one job of a CI matrix: shard I of N holds the
// commands whose number, counted from 0, leaves the remainder I-1 when
// divided by N, so every command lies in exactly one shard.

#include <stddef.h>
#include <stdint.h>

#include <string_view>

namespace pagecast::plan {

struct Shard {
  uint64_t index = 1;  // I, from 1
  uint64_t count = 1;  // N
  bool Holds(size_t command) const { return command % count == index - 1; }
};

// Reads "I/N" (decimal, 1 <= I <= N); false for anything else.
bool ParseShard(std::string_view text, Shard& shard);

}  // namespace pagecast::plan
