/*
 * Reads a shard from its text form and picks the plan positions it holds. ShardEntries numbers the
 * groups that BatchGroups makes and takes or leaves a group as a whole.
 */
#include "cmd/pagecast-plan/shard.h"

#include <charconv>
#include <numeric>

#include "cmd/pagecast-plan/batch_groups.h"

namespace pagecast::plan {

bool ParseShard(std::string_view text, Shard& shard) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return false;
  }
  auto number = [](std::string_view digits, uint64_t& n) {
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, n);
    // `ec` reports overflow, and `ptr == end` refuses trailing text as in "1/4x".
    return !digits.empty() && digits[0] != '+' && ec == std::errc() &&
           ptr == end;
  };
  Shard s;
  if (!number(text.substr(0, slash), s.index) ||
      !number(text.substr(slash + 1), s.count) || s.index < 1 ||
      s.index > s.count) {
    return false;
  }
  // Assigned after both checks, so a failed read leaves the caller's shard as it was.
  shard = s;
  return true;
}

std::vector<size_t> ShardEntries(const drawio::Plan& plan, const Shard& shard,
                                 bool byFile) {
  std::vector<size_t> all(plan.size());
  std::iota(all.begin(), all.end(), size_t{0});
  std::vector<size_t> held;
  const auto groups = BatchGroups(plan, all, !byFile);
  for (size_t k = 0; k < groups.size(); ++k) {
    // Shard 2/3 holds groups 1, 4 and 7, which leave the remainder 1.
    if (shard.Holds(k)) {
      held.insert(held.end(), groups[k].begin(), groups[k].end());
    }
  }
  return held;
}

}  // namespace pagecast::plan
