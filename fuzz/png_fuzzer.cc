// The PNG chunk step of pagecast-render over bytes no one checked (the
// browser's capture, a PNG handed in): it never fails hard; whatever it
// accepts comes out as a PNG with one sound diagram chunk right before the
// image data, the image data and everything after it kept, and the diagram
// read back exactly.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "render/png_text.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  __builtin_printf("property broken: %s\n", what);
  std::abort();
}

uint32_t Be32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// Where the first IDAT chunk of a PNG that was accepted starts.
size_t FirstImageData(std::string_view png) {
  size_t at = 8;
  while (at + 12 <= png.size() && png.substr(at + 4, 4) != "IDAT") {
    at += 12 + size_t{Be32(png, at)};
  }
  return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)pagecast::render::XmlFromPng(input);  // must not crash

  const std::string xml =
      "<mxfile><diagram name=\"%\">&lt;é</diagram></mxfile>";
  auto out = pagecast::render::EmbedXmlInPng(input, xml);
  if (out.err) {
    return 0;
  }
  const std::string& png = out.value;
  // Exactly one diagram chunk, with the right CRC, right before the first
  // image data, and the image data and all after it as they came.
  size_t at = 8;
  int diagrams = 0;
  while (at + 12 <= png.size()) {
    const uint32_t n = Be32(png, at);
    if (n > png.size() - at - 12) {
      Fail("a chunk runs past the end");
    }
    const std::string_view type = std::string_view(png).substr(at + 4, 4);
    const std::string_view body = std::string_view(png).substr(at + 8, n);
    const bool text = type == "zTXt" || type == "tEXt" || type == "iTXt";
    if (text && body.substr(0, 13) == std::string_view("mxGraphModel\0", 13)) {
      ++diagrams;
      const uLong crc =
          crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4),
                static_cast<uInt>(n + 4));
      if (type != "zTXt" || Be32(png, at + 8 + n) != crc) {
        Fail("the diagram's chunk is not a sound zTXt chunk");
      }
      const size_t next = at + 12 + n;
      if (next + 8 > png.size() || png.compare(next + 4, 4, "IDAT") != 0) {
        Fail("the diagram's chunk is not right before the image data");
      }
      const std::string_view rest = input.substr(FirstImageData(input));
      if (png.size() - next != rest.size() ||
          png.compare(next, std::string::npos, rest) != 0) {
        Fail("the image data and what follows it were not kept");
      }
      break;
    }
    if (type == "IDAT") {
      Fail("image data before the diagram's chunk");
    }
    at += 12 + size_t{n};
  }
  if (diagrams != 1) {
    Fail("no diagram chunk");
  }
  auto back = pagecast::render::XmlFromPng(png);
  if (back.err || back.value != xml) {
    Fail("the diagram does not read back");
  }
  return 0;
}
