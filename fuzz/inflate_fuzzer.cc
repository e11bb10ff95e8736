// The bounded inflater over bytes no one checked: it never crashes, never
// gives back more than its limit, and agrees with zlib. The first byte of
// the input picks the wrapping and the limit; the rest is inflated as it
// is, and is also deflated and read back, whole, one byte short of its
// limit, and cut short.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "drawio/inflate.h"

namespace {

using pagecast::drawio::Deflate;
using pagecast::drawio::Inflate;
using pagecast::drawio::InflateErr;

[[noreturn]] void Fail(const char* what) {
  __builtin_printf("property broken: %s\n", what);
  std::abort();
}

int WindowBits(Deflate wrapping) {
  switch (wrapping) {
    case Deflate::kRaw:
      return -15;
    case Deflate::kZlib:
      return 15;
    case Deflate::kGzip:
      return 31;
  }
  return 15;
}

std::string Compress(std::string_view in, Deflate wrapping) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, WindowBits(wrapping), 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    Fail("deflate cannot start");
  }
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) {
    Fail("deflate did not finish");
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

InflateErr::Reason ReasonOf(const pagecast::drawio::Error& err) {
  const InflateErr* e = err.Record<InflateErr>();
  if (e == nullptr) {
    Fail("an error that is not an inflate error");
  }
  return e->reason;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const Deflate wrapping = static_cast<Deflate>(data[0] % 3);
  // Limits from none at all to 1 MiB, small ones often.
  const unsigned pick = data[0] / 3U;
  const size_t limit = pick < 32 ? size_t{pick} : size_t{1} << (pick % 21);
  const std::string_view input(reinterpret_cast<const char*>(data + 1),
                               size - 1);

  auto raw = Inflate(input, wrapping, limit);
  if (raw.err) {
    (void)ReasonOf(raw.err);
  } else if (raw.value.size() > limit) {
    Fail("more than the limit");
  }

  const std::string packed = Compress(input, wrapping);
  auto whole = Inflate(packed, wrapping, input.size());
  if (whole.err || whole.value != input) {
    Fail("deflated input does not read back");
  }
  if (!input.empty()) {
    auto over = Inflate(packed, wrapping, input.size() - 1);
    if (!over.err || ReasonOf(over.err) != InflateErr::Reason::kPastLimit) {
      Fail("one byte past the limit is not refused");
    }
  }
  auto cut = Inflate(std::string_view(packed).substr(0, packed.size() - 1),
                     wrapping, input.size());
  if (!cut.err || ReasonOf(cut.err) == InflateErr::Reason::kPastLimit) {
    Fail("a stream cut short is not refused as such");
  }
  return 0;
}
