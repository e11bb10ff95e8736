#include "cmd/pagecast-plan/shard.h"

#include <charconv>

namespace pagecast::plan {

bool ParseShard(std::string_view text, Shard& shard) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return false;
  }
  auto number = [](std::string_view digits, uint64_t& n) {
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, n);
    return !digits.empty() && digits[0] != '+' && ec == std::errc() &&
           ptr == end;
  };
  Shard s;
  if (!number(text.substr(0, slash), s.index) ||
      !number(text.substr(slash + 1), s.count) || s.index < 1 ||
      s.index > s.count) {
    return false;
  }
  shard = s;
  return true;
}

}  // namespace pagecast::plan
