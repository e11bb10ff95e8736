#pragma once

// Inflates compressed data from outside (a diagram's compressed page, a PNG
// chunk) with a bound on what comes out. Such data may be a bomb: a few
// kilobytes that inflate to gigabytes. Inflate stops as soon as the output
// would pass the limit and never holds more than the limit; truncated and
// corrupt data are errors too.
//
// This unit is a library of its own (pagecast_inflate), linking zlib, so
// that only the programs that inflate depend on it.

#include <cstddef>
#include <string>
#include <string_view>

#include "drawio/error.h"

namespace pagecast::drawio {

// How the deflate stream is wrapped.
enum class Deflate {
  kRaw,   // no header or checksum (RFC 1951); draw.io's compressed pages
  kZlib,  // zlib header and Adler-32 (RFC 1950); PNG chunks
  kGzip,  // gzip header and CRC-32 (RFC 1952)
};

// Why data did not inflate.
struct InflateErr {
  enum class Reason {
    kPastLimit,  // it inflates to more than the limit
    kTruncated,  // it ends before its stream does
    kCorrupt,    // it is not a sound stream
  };
  Reason reason = Reason::kCorrupt;
  size_t limit = 0;
  std::string Error() const;
};

// The inflated bytes of `data`, at most `limit` of them. Bytes after the end
// of the stream are passed over, as draw.io's own reader does.
Result<std::string> Inflate(std::string_view data, Deflate wrapping,
                            size_t limit);

}  // namespace pagecast::drawio
