#pragma once

// A share of the plan for one job of a CI matrix: shard I of N holds the
// commands whose number, counted from 0, leaves the remainder I-1 when
// divided by N, so every command lies in exactly one shard. With --batch
// the shares are made of whole files instead, numbered the same way, so
// that no file is started in two shards.

#include <stddef.h>
#include <stdint.h>

#include <string_view>
#include <vector>

#include "drawio/plan.h"

namespace pagecast::plan {

struct Shard {
  uint64_t index = 1;  // I, from 1
  uint64_t count = 1;  // N
  bool Holds(size_t command) const { return command % count == index - 1; }
};

// Reads "I/N" (decimal, 1 <= I <= N); false for anything else.
bool ParseShard(std::string_view text, Shard& shard);

// The positions in `plan`, in plan order, that `shard` holds: counted by
// command, or with `byFile` by the files whose pages follow one another.
std::vector<size_t> ShardEntries(const drawio::Plan& plan, const Shard& shard,
                                 bool byFile);

}  // namespace pagecast::plan
