#pragma once

// The plan's commands in batch groups: the commands that one draw.io start
// can export together.

#include <stddef.h>

#include <vector>

#include "drawio/plan.h"

namespace pagecast::plan {

// `entries` (positions in `plan`, in plan order) in groups: the pages of
// one diagram file, which follow one another in a plan, form one group;
// with `onePerPage` every entry is a group of its own.
std::vector<std::vector<size_t>> BatchGroups(const drawio::Plan& plan,
                                             const std::vector<size_t>& entries,
                                             bool onePerPage);

}  // namespace pagecast::plan
