#include "cache/settings.h"

#include <stdlib.h>
#include <strings.h>

#include <charconv>

namespace pagecast::cache {

using drawio::Result;
using drawio::TextError;

Result<uint64_t> ParseSize(std::string_view text) {
  auto bad = [&] {
    return Result<uint64_t>{
        0, TextError("PAGECAST_CACHE_MAX_SIZE must be a number of bytes with "
                     "an optional suffix K, M or G, not \"" +
                     std::string(text) + "\"")};
  };
  uint64_t n = 0;
  const char* end = text.data() + text.size();
  // from_chars takes no sign or leading space, so "-1" and " 5" fail, and a number past 64 bits is
  // reported in `ec`. For "64K" it stops at the K with n = 64, and the shift of 10 makes that
  // 65536.
  const auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc() || ptr == text.data()) {
    return bad();
  }
  int shift = 0;
  if (ptr != end) {
    // Just one character may follow the digits, so "10MB" is refused.
    if (ptr + 1 != end) {
      return bad();
    }
    switch (*ptr) {
      case 'k':
      case 'K':
        shift = 10;
        break;
      case 'm':
      case 'M':
        shift = 20;
        break;
      case 'g':
      case 'G':
        shift = 30;
        break;
      default:
        return bad();
    }
  }
  // Tested before the shift, which would drop high bits without notice: with G, n may be at most
  // 2^34 - 1.
  if (shift > 0 && n > (UINT64_MAX >> shift)) {
    return bad();
  }
  return {n << shift, {}};
}

Result<Settings> ReadSettings(const Lookup& lookup) {
  Settings s;
  if (const char* dir = lookup("PAGECAST_CACHE_DIR"); dir && *dir) {
    s.dir = dir;
  }
  bool off = false;
  if (const char* on = lookup("PAGECAST_CACHE"); on && *on) {
    const std::string_view v(on);
    auto is = [&](const char* word) { return strcasecmp(on, word) == 0; };
    if (is("off") || is("0") || is("no") || is("false")) {
      off = true;
    } else if (!(is("on") || is("1") || is("yes") || is("true"))) {
      return {s, TextError("PAGECAST_CACHE must be off or on, not \"" +
                           std::string(v) + "\"")};
    }
  }
  if (const char* max = lookup("PAGECAST_CACHE_MAX_SIZE"); max && *max) {
    auto size = ParseSize(max);
    if (size.err) {
      return {s, size.err};
    }
    s.maxSize = size.value;
  }
  if (const char* shared = lookup("PAGECAST_CACHE_SHARED"); shared && *shared) {
    const std::string_view v(shared);
    if (v == "1") {
      s.shared = true;
    } else if (v != "0") {
      return {s, TextError("PAGECAST_CACHE_SHARED must be 1 or 0, not \"" +
                           std::string(v) + "\"")};
    }
  }
  s.enabled = !s.dir.empty() && !off;
  return {s, {}};
}

Result<Settings> ReadSettings() {
  return ReadSettings([](const char* name) { return getenv(name); });
}

}  // namespace pagecast::cache
