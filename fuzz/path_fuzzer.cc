// The slash-path join and clean: a cleaned path is clean (cleaning it again
// changes nothing), a rooted path never climbs above its root, and a join is
// the clean of its parts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "drawio/path.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  __builtin_printf("property broken: %s\n", what);
  std::abort();
}

// Compares whole elements between slashes, so "a..b" and "..." do not count. The bound is <= so
// that an element starting right at the end, which is empty, is still visited; setting start past
// the size then ends the loop.
bool HasDotDotElement(std::string_view p) {
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) {
      end = p.size();
    }
    if (p.substr(start, end - start) == "..") {
      return true;
    }
    start = end + 1;
  }
  return false;
}

void Check(std::string_view in) {
  const std::string c = pagecast::drawio::CleanPath(in);
  // Ruling out an empty result here also makes the c.front() below valid.
  if (c.empty() || pagecast::drawio::CleanPath(c) != c) {
    Fail("cleaning is not idempotent");
  }
  if (c.find("//") != std::string::npos || (c.size() > 1 && c.back() == '/')) {
    Fail("a cleaned path keeps doubled or trailing slashes");
  }
  if (!in.empty() && in.front() == '/') {
    if (c.front() != '/' || HasDotDotElement(c)) {
      Fail("a rooted path climbs above its root");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  Check(all);
  // Only the first NUL splits the input, so b may hold more of them.
  const size_t cut = all.find('\0');
  if (cut != std::string_view::npos) {
    const std::string_view a = all.substr(0, cut);
    const std::string_view b = all.substr(cut + 1);
    const std::string j = pagecast::drawio::JoinPath(a, b);
    Check(j);
    std::string both(a);
    // The slash goes in only between two non-empty parts: with an empty a it would turn the
    // relative b into a rooted path.
    if (!a.empty() && !b.empty()) {
      both += '/';
    }
    both += b;
    if (j != pagecast::drawio::CleanPath(both)) {
      Fail("a join is not the clean of its parts");
    }
    // For a = "/x" and b = "../../y" the join must still start with '/' and hold no ".." element.
    if (!a.empty() && a.front() == '/' &&
        (j.front() != '/' || HasDotDotElement(j))) {
      Fail("a join below a rooted path climbs above the root");
    }
  }
  return 0;
}
