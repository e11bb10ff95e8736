#pragma once

// A stream read through a fixed buffer, byte by byte or a run at a time,
// for the page scanner. The last two bytes of one buffer are kept in front
// of the next, so that up to two bytes just taken can always be given back,
// wherever a refill fell.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "drawio/error.h"
#include "drawio/stream.h"

namespace pagecast::drawio {

// The size of the read buffer in front of the stream.
inline constexpr size_t kReadBufferSize = 4096;

// A set of byte values, for the runs that ByteSource::TakeRun takes.
using ByteSet = std::array<bool, 256>;

inline bool IsXmlSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

class ByteSource {
 public:
  explicit ByteSource(Reader& reader) : reader_(reader) {
    buf_[0] = buf_[1] = 0;
  }
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  // The error of the read that stopped the input, if one failed; empty when
  // the input simply ended (or has not yet).
  const Error& ReadError() const { return err_; }

  // The next byte, or -1 once the input has stopped.
  int Get() {
    if (pos_ == len_ && !Fill()) {
      return -1;
    }
    return static_cast<unsigned char>(buf_[pos_++]);
  }

  // Gives back the last n bytes taken, n <= 2.
  void Unget(size_t n) { pos_ -= n; }

  // The bytes read and not yet taken, after reading more when there are
  // none; empty once the input has stopped. Take(n) takes the first n.
  std::span<const char> Peek() {
    if (pos_ == len_ && !Fill()) {
      return {};
    }
    return {buf_ + pos_, len_ - pos_};
  }
  void Take(size_t n) { pos_ += n; }
  // Where Peek's window starts in the bytes of the last read, and which
  // read that was: the first read is 1, and each refill adds one.
  size_t WindowOffset() const { return pos_ - kKeep; }
  uint64_t Reads() const { return reads_; }

  // How many bytes of the stream have been taken.
  uint64_t Offset() const { return base_ + pos_ - kKeep; }

  // Takes bytes up to and including the first one in `stop`, and returns
  // it; -1 when the input stops first. The bytes before it are handed to
  // `run(std::span<const char>)` in one or more pieces.
  template <class F>
  int TakeRun(const ByteSet& stop, F&& run) {
    for (;;) {
      if (pos_ == len_ && !Fill()) {
        return -1;
      }
      const char* const start = buf_ + pos_;
      const char* const end = buf_ + len_;
      const char* p = start;
      while (p < end && !stop[static_cast<unsigned char>(*p)]) {
        ++p;
      }
      if (p != start) {
        run(std::span<const char>(start, static_cast<size_t>(p - start)));
      }
      if (p != end) {
        pos_ = static_cast<size_t>(p - buf_) + 1;
        return static_cast<unsigned char>(*p);
      }
      pos_ = len_;
    }
  }

  // Takes bytes up to and including the next `c`; false when the input
  // stops first. When `out` is given, the bytes before `c` are appended.
  bool SkipPast(char c, std::string* out = nullptr) {
    for (;;) {
      if (pos_ == len_ && !Fill()) {
        return false;
      }
      const char* const start = buf_ + pos_;
      const size_t avail = len_ - pos_;
      const void* hit = std::memchr(start, c, avail);
      const size_t n =
          hit != nullptr
              ? static_cast<size_t>(static_cast<const char*>(hit) - start)
              : avail;
      if (out != nullptr) {
        out->append(start, n);
      }
      if (hit != nullptr) {
        pos_ += n + 1;
        return true;
      }
      pos_ = len_;
    }
  }

  // Takes bytes up to and including the first ">" that follows at least
  // `run` bytes `c` ("-->", "]]>", "?>"), counting `seen` bytes `c` that
  // were taken already. False when the input stops first.
  bool SkipPastRun(char c, int run, int seen = 0) {
    for (;;) {
      const int b = Get();
      if (b < 0) {
        return false;
      }
      if (b == '>' && seen >= run) {
        return true;
      }
      seen = (b == static_cast<unsigned char>(c)) ? seen + 1 : 0;
    }
  }

  // Takes the rest of a start tag up to and including its ">", passing
  // over quoted values whole, and tells whether the last byte before the
  // ">" that was neither whitespace nor in a value was "/". `last` is the
  // last such byte taken already. Nothing of the tag's form is checked:
  // this serves for markup that is skipped, not read.
  bool SkipTag(int last, bool& selfClosing);

 private:
  bool Fill();

  static constexpr size_t kKeep = 2;

  Reader& reader_;
  // Only the first kKeep bytes need a value before the first read.
  char buf_[kKeep + kReadBufferSize];
  size_t pos_ = kKeep;
  size_t len_ = kKeep;
  uint64_t base_ = 0;  // the stream offset of buf_[kKeep]
  uint64_t reads_ = 0;
  bool stopped_ = false;
  Error err_;
};

}  // namespace pagecast::drawio
