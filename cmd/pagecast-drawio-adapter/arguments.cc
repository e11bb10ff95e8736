/*
 * Finds a few options in a draw.io argument vector by index and byte offset, so that a value can
 * later be read or replaced in place, and moves page positions up by one.
 */
#include "cmd/pagecast-drawio-adapter/arguments.h"

#include <charconv>
#include <string_view>

namespace pagecast::adapter {

DrawioArgs ReadDrawioArgs(std::vector<std::string> args) {
  DrawioArgs d;
  d.args = std::move(args);
  auto valueOf = [&](size_t i, std::string_view shortName,
                     std::string_view longName) -> std::optional<ValueAt> {
    const std::string& a = d.args[i];
    if ((a == shortName || a == longName) && i + 1 < d.args.size()) {
      return ValueAt{i + 1, 0};
    }
    if (a.size() > longName.size() &&
        a.compare(0, longName.size(), longName) == 0 &&
        a[longName.size()] == '=') {
      // For "--output=x" the name is 8 bytes long, so the value starts at offset 9.
      return ValueAt{i, longName.size() + 1};
    }
    return std::nullopt;
  };
  for (size_t i = 0; i < d.args.size(); ++i) {
    const std::string& a = d.args[i];
    if (auto v = valueOf(i, "-p", "--page-index")) {
      d.pageIndex = v;
      // Steps over a separate value, so that one spelled like an option is not read as one.
      i = v->at;
    } else if (auto o = valueOf(i, "-o", "--output")) {
      d.output = o;
      i = o->at;
    } else if (a == "--enable-plugins") {
      d.enablePlugins = true;
    } else if (a == "--no-sandbox") {
      d.noSandbox = true;
    }
  }
  return d;
}

std::string NextPosition(const std::string& value) {
  unsigned long long n = 0;
  const char* end = value.data() + value.size();
  const auto [ptr, ec] = std::from_chars(value.data(), end, n);
  // The largest value also comes back unchanged, since adding 1 would wrap it to 0.
  if (value.empty() || ec != std::errc() || ptr != end || n == ~0ULL) {
    return value;
  }
  return std::to_string(n + 1);
}

}  // namespace pagecast::adapter
