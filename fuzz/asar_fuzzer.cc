// The archive index read from bytes no one checked: it never fails hard,
// and every entry it hands back can be extracted safely, with its bytes
// inside the file and a path that stays below the archive's root.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "drawio/asar.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  __builtin_printf("property broken: %s\n", what);
  std::abort();
}

bool SafePath(std::string_view p) {
  if (p.empty() || p.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) {
      end = p.size();
    }
    const std::string_view name = p.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") {
      return false;
    }
    start = end + 1;
  }
  return true;
}

void Check(std::string_view file, uint64_t fileSize) {
  const auto [entries, err] = pagecast::drawio::ParseAsarIndex(file, fileSize);
  if (err && !entries.empty()) {
    Fail("a refused index hands back entries");
  }
  std::set<std::string> paths;
  for (const auto& e : entries) {
    if (!SafePath(e.path)) {
      Fail("an entry's path leaves the archive's root");
    }
    if (!paths.insert(e.path).second) {
      Fail("two entries share a path");
    }
    if (!e.unpacked && (e.offset > fileSize || e.size > fileSize - e.offset)) {
      Fail("an entry's bytes lie outside the file");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  // The whole input as the file, and the same head against a file that is
  // larger than what was read of it.
  Check(all, all.size());
  Check(all, uint64_t{all.size()} + 4096);
  return 0;
}
