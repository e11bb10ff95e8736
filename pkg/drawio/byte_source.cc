#include "drawio/byte_source.h"

#include <algorithm>

namespace pagecast::drawio {

namespace {

// The ">" that ends a tag, and the quotes that open a value in it.
constexpr ByteSet kTagStop = [] {
  ByteSet stop{};
  stop['>'] = stop['"'] = stop['\''] = true;
  return stop;
}();

}  // namespace

bool ByteSource::SkipTag(int last, bool& selfClosing) {
  for (;;) {
    int lastInRun = -1;
    const int c = TakeRun(kTagStop, [&](std::span<const char> run) {
      // The last byte of the run that is not whitespace, if there is one.
      for (size_t i = run.size(); i > 0; --i) {
        const auto b = static_cast<unsigned char>(run[i - 1]);
        if (!IsXmlSpace(b)) {
          lastInRun = b;
          break;
        }
      }
    });
    if (lastInRun >= 0) {
      last = lastInRun;
    }
    if (c < 0) {
      return false;
    }
    if (c == '>') {
      selfClosing = last == '/';
      return true;
    }
    if (!SkipPast(static_cast<char>(c))) {  // a quoted value
      return false;
    }
    last = c;
  }
}

bool ByteSource::Fill() {
  if (stopped_) {
    return false;
  }
  base_ += len_ - kKeep;
  const size_t keep = std::min<size_t>(len_, kKeep);
  std::memmove(buf_ + kKeep - keep, buf_ + len_ - keep, keep);
  ReadResult r = reader_.Read(std::span<char>(buf_ + kKeep, kReadBufferSize));
  if (r.err || r.n == 0) {
    err_ = std::move(r.err);
    stopped_ = true;
    pos_ = len_ = kKeep;
    return false;
  }
  pos_ = kKeep;
  len_ = kKeep + std::min(r.n, kReadBufferSize);
  ++reads_;
  return true;
}

}  // namespace pagecast::drawio
