#pragma once

// The framing of --remote-debugging-pipe: every message is one JSON text
// followed by a NUL byte. Reads from the pipe arrive in pieces of any size,
// so a frame may be split across reads and one read may hold many frames.
// A frame is bounded: a browser that sends more without a NUL is an error,
// never an ever-growing buffer.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "drawio/error.h"

namespace pagecast::browser {

// The largest message taken from the browser: a big PNG arrives base64
// encoded in one reply.
inline constexpr size_t kMaxFrameBytes = size_t{512} << 20;

class FrameReader {
 public:
  explicit FrameReader(size_t maxFrame = kMaxFrameBytes) : max_(maxFrame) {}

  // Takes the next piece read from the pipe and appends every frame it
  // completes to `frames`, without the NUL. A frame longer than the bound
  // is an error, and so is everything after it: the reader stays failed.
  drawio::Error Feed(std::string_view data, std::vector<std::string>& frames);

  // Bytes of an unfinished frame held back.
  size_t Pending() const { return partial_.size(); }

 private:
  size_t max_;
  std::string partial_;
  drawio::Error failed_;
};

}  // namespace pagecast::browser
