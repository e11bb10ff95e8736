#include "drawio/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>

namespace pagecast::drawio {

namespace {

// zlib's windowBits for each wrapping.
int WindowBits(Deflate wrapping) {
  switch (wrapping) {
    case Deflate::kRaw:
      return -MAX_WBITS;
    case Deflate::kZlib:
      return MAX_WBITS;
    case Deflate::kGzip:
      return MAX_WBITS + 16;
  }
  return MAX_WBITS;
}

// The first allocation: most data inflates to a few times its size, and a
// bomb's first chunk should not cost the whole limit at once.
constexpr size_t kFirstOutput = size_t{64} << 10;
// zlib counts in 32-bit units; longer input and output go in pieces.
constexpr size_t kMaxStep = UINT_MAX;

Error Fail(InflateErr::Reason reason, size_t limit) {
  return Error::Of(InflateErr{reason, limit});
}

// Owns the stream so that every return ends it.
class Stream {
 public:
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (started_) {
      inflateEnd(&z_);
    }
  }
  bool Start(Deflate wrapping) {
    started_ = inflateInit2(&z_, WindowBits(wrapping)) == Z_OK;
    return started_;
  }
  z_stream& z() { return z_; }

 private:
  z_stream z_{};
  bool started_ = false;
};

}  // namespace

std::string InflateErr::Error() const {
  switch (reason) {
    case Reason::kPastLimit:
      return "the data inflates past " + std::to_string(limit) + " bytes";
    case Reason::kTruncated:
      return "the compressed data ends too soon";
    case Reason::kCorrupt:
      break;
  }
  return "the compressed data is corrupt";
}

Result<std::string> Inflate(std::string_view data, Deflate wrapping,
                            size_t limit) {
  Stream stream;
  if (!stream.Start(wrapping)) {
    return {{}, TextError("inflate: zlib cannot start (out of memory)")};
  }
  z_stream& z = stream.z();
  std::string out;
  out.resize(std::min(limit, std::max(kFirstOutput, data.size() * 4)));
  size_t used = 0;
  size_t inAt = 0;
  // Once the output is full, one more byte is inflated here: if one comes,
  // the data inflates past the limit.
  std::array<unsigned char, 1> probe{};
  for (;;) {
    if (z.avail_in == 0 && inAt < data.size()) {
      const size_t step = std::min(kMaxStep, data.size() - inAt);
      // zlib's interface is not const, but it only reads its input.
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
      z.next_in =
          reinterpret_cast<Bytef*>(const_cast<char*>(data.data()) + inAt);
      z.avail_in = static_cast<uInt>(step);
      inAt += step;
    }
    if (used == out.size() && out.size() < limit) {
      out.resize(
          std::min(limit, out.size() > limit / 2 ? limit : out.size() * 2));
    }
    const bool full = used == out.size();
    if (full) {
      z.next_out = probe.data();
      z.avail_out = static_cast<uInt>(probe.size());
    } else {
      z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      z.avail_out = static_cast<uInt>(std::min(kMaxStep, out.size() - used));
    }
    const uInt before = z.avail_out;
    const size_t inBefore = z.avail_in;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t made = before - z.avail_out;
    if (full && made > 0) {
      return {{}, Fail(InflateErr::Reason::kPastLimit, limit)};
    }
    used += made;
    if (rc == Z_STREAM_END) {
      break;
    }
    if (rc == Z_MEM_ERROR) {
      return {{}, TextError("inflate: out of memory")};
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return {{}, Fail(InflateErr::Reason::kCorrupt, limit)};
    }
    if (z.avail_in == 0 && inAt == data.size() && made == 0 && inBefore == 0) {
      // No input is left and no progress was made: the data ended first.
      return {{}, Fail(InflateErr::Reason::kTruncated, limit)};
    }
  }
  out.resize(used);
  return {std::move(out), {}};
}

}  // namespace pagecast::drawio
