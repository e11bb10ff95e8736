// The store's entry reader takes any bytes: it never reads past them, and
// what it accepts is exactly what the writer makes of that key and content,
// so a damaged entry can never pass for a sound one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cache/entry.h"
#include "cache/export_request.h"
#include "cache/key.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  __builtin_printf("property broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pagecast::cache;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The key the bytes claim, so that the checks behind it are reached, and
  // a key of the store's own, which they must match to pass.
  Key claimed;
  const Key own = ExportKey("fuzz", ReadBatchRequest({}), "page");
  for (const bool useClaimed : {true, false}) {
    if (useClaimed && !EntryKey(in, claimed)) {
      continue;
    }
    const Key& key = useClaimed ? claimed : own;
    const auto got = DecodeEntry(in, key);
    if (got.err) {
      if (got.err.Text().empty()) {
        Fail("a refusal without a reason");
      }
      continue;
    }
    if (EncodeEntry(key, got.value) != in) {
      Fail("accepted bytes that the writer would not have written");
    }
  }
  return 0;
}
