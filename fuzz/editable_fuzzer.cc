// The reader of editable images over bytes no one checked: the first byte
// picks the kind (SVG, PNG, PDF), the rest is the file. It never fails
// hard, never gives more than the limit allows, and whatever it accepts is
// an mxfile document.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "render/editable_image.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  __builtin_printf("property broken: %s\n", what);
  std::abort();
}

constexpr size_t kLimit = size_t{1} << 20;
// What the one page around a bare graph model adds.
constexpr size_t kWrapping = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  using pagecast::render::EditableKind;
  const EditableKind kinds[] = {EditableKind::kSvg, EditableKind::kPng,
                                EditableKind::kPdf};
  const EditableKind kind = kinds[data[0] % 3];
  const std::string_view file(reinterpret_cast<const char*>(data + 1),
                              size - 1);
  auto r = pagecast::render::EmbeddedDiagram(file, kind, kLimit);
  if (r.err) {
    if (!r.value.empty()) {
      Fail("an error came with a diagram");
    }
    return 0;
  }
  if (r.value.find("<mxfile") == std::string_view::npos) {
    Fail("an accepted image gave no mxfile");
  }
  // Decoding never grows text, and inflating stops at the limit.
  if (r.value.size() > kLimit + kWrapping && r.value.size() > file.size()) {
    Fail("more than the limit came out");
  }
  return 0;
}
