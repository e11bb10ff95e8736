// The source key's readers and writers over bytes no one checked (an
// output in a repository, which anything may have written): reading never
// fails hard and gives only a key of 64 hex digits; whatever a writer
// accepts reads back as exactly the key it was given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "render/source_stamp.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  __builtin_printf("property broken: %s\n", what);
  std::abort();
}

bool IsKey(const std::string& key) {
  if (key.size() != 64) {
    return false;
  }
  for (const char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using pagecast::render::Format;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string key =
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  for (const Format f :
       {Format::kPng, Format::kSvg, Format::kJpeg, Format::kPdf}) {
    auto read = pagecast::render::RecordedSourceKey(f, input);
    if (!read.err && !IsKey(read.value)) {
      Fail("a recorded value that is not a key was taken");
    }
    auto stamped = pagecast::render::WithSourceKey(f, input, key);
    if (stamped.err) {
      continue;
    }
    auto back = pagecast::render::RecordedSourceKey(f, stamped.value);
    if (back.err || back.value != key) {
      Fail("a key written does not read back");
    }
  }
  return 0;
}
