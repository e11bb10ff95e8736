#pragma once

// The identity of an element name, for matching a closing tag to the open
// element whose name it bears without holding the names.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace pagecast::drawio {

// A name of up to seven bytes is its own key, bytes and length. A longer
// one is a polynomial hash modulo the prime 2^61-1, evaluated at a point
// drawn at random once per process, with bit 63 set so that it never meets
// a short name's key. Its bytes are taken seven at a time as little-endian
// numbers, each plus one, and its length plus one is the last coefficient.
// No coefficient is 0 and the length settles how the bytes were cut, so two
// different names give two different polynomials, and they agree only
// where their difference, non-zero and of degree at most n / 7 + 1 for
// names up to n bytes, has a root: with probability below n / 2^61,
// whatever the names are. A document therefore cannot be made to match
// tags that do not match.
//
// The bytes may come in any number of pieces: only their sequence counts.
class ElementKey {
 public:
  void Add(unsigned char c) {
    if (fill_ == kChunk) {
      Flush();
    }
    chunk_ |= static_cast<uint64_t>(c) << (8 * fill_);
    ++fill_;
    ++len_;
  }
  void Add(std::span<const char> bytes) {
    const char* p = bytes.data();
    size_t n = bytes.size();
    while (fill_ != kChunk && fill_ != 0 && n != 0) {
      Add(static_cast<unsigned char>(*p++));
      --n;
    }
    if (n == 0) {
      return;
    }
    if (fill_ == kChunk) {
      Flush();
    }
    // The last 1 to 7 bytes stay pending, so that a short name is never
    // hashed.
    const uint64_t point = Point();
    len_ += n;
    for (; n > kChunk; p += kChunk, n -= kChunk) {
      hash_ = Step(hash_, point, Load(p, kChunk));
    }
    chunk_ = Load(p, n);
    fill_ = static_cast<unsigned>(n);
  }

  // The key of a whole name at once.
  static uint64_t Of(std::span<const char> name) {
    const size_t n = name.size();
    if (n <= kChunk) {
      return n == 0 ? 0 : Load(name.data(), n) | (uint64_t{n} << 56);
    }
    ElementKey k;
    k.Add(name);
    return k.Value();
  }

  // The longest name that OfShort takes.
  static constexpr size_t kShort = 14;  // two chunks of seven

  // Of for a name of up to kShort bytes, when 16 bytes can be read from
  // `name` on: without a loop, and hashed only when the name is longer than
  // seven bytes.
  static uint64_t OfShort(const char* name, size_t n) {
    uint64_t lo = 0;
    std::memcpy(&lo, name, 8);
    if constexpr (std::endian::native == std::endian::big) {
      lo = __builtin_bswap64(lo);
    }
    const uint64_t low7 = (uint64_t{1} << 56) - 1;
    if (n <= kChunk) {
      return (lo & (low7 >> (8 * (kChunk - n)))) | (uint64_t{n} << 56);
    }
    uint64_t hi = 0;
    std::memcpy(&hi, name + kChunk, 8);
    if constexpr (std::endian::native == std::endian::big) {
      hi = __builtin_bswap64(hi);
    }
    hi &= low7 >> (8 * (kShort - n));
    // Step from 0 is the first chunk plus one.
    const uint64_t point = Point();
    return Step(Step((lo & low7) + 1, point, hi), point, n) |
           (uint64_t{1} << 63);
  }

  // The key of the bytes added so far; 8 bytes to keep per open element.
  // A name of up to 7 bytes is its own key: its bytes and its length.
  // Longer names have bit 63 set beside the hash.
  uint64_t Value() const {
    if (len_ <= kChunk) {
      return chunk_ | (len_ << 56);
    }
    const uint64_t point = Point();
    return Step(Step(hash_, point, chunk_), point, len_) | (uint64_t{1} << 63);
  }

 private:
  static constexpr unsigned kChunk = 7;
  static constexpr uint64_t kPrime = (uint64_t{1} << 61) - 1;

  void Flush() {
    hash_ = Step(hash_, Point(), chunk_);
    chunk_ = 0;
    fill_ = 0;
  }

  // The k bytes at p, 1 <= k <= 8, as a little-endian number, read without
  // touching any byte beyond them.
  static uint64_t Load(const char* p, size_t k) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    if (k >= 4) {
      uint32_t lo = 0;
      uint32_t hi = 0;
      std::memcpy(&lo, b, 4);
      std::memcpy(&hi, b + k - 4, 4);
      if constexpr (std::endian::native == std::endian::big) {
        lo = __builtin_bswap32(lo);
        hi = __builtin_bswap32(hi);
      }
      return lo | (static_cast<uint64_t>(hi) << (8 * (k - 4)));
    }
    return b[0] | (static_cast<uint64_t>(b[k / 2]) << (8 * (k / 2))) |
           (static_cast<uint64_t>(b[k - 1]) << (8 * (k - 1)));
  }

  // h * point + a + 1, for a below 2^56.
  static uint64_t Step(uint64_t h, uint64_t point, uint64_t a) {
    __extension__ using Wide = unsigned __int128;
    const Wide p = static_cast<Wide>(h) * point;
    uint64_t r =
        static_cast<uint64_t>(p & kPrime) + static_cast<uint64_t>(p >> 61);
    r = r >= kPrime ? r - kPrime : r;
    r += a + 1;  // below 2^62
    return r >= kPrime ? r - kPrime : r;
  }

  static uint64_t Point() {
    static const uint64_t point = DrawPoint();
    return point;
  }
  static uint64_t DrawPoint();

  uint64_t hash_ = 0;
  uint64_t chunk_ = 0;
  uint64_t len_ = 0;
  unsigned fill_ = 0;
};

}  // namespace pagecast::drawio
