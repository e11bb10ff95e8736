/*
 * Turns 64-byte blocks of page content into bit masks of brackets and quotes, with a byte loop or
 * with vector compares where PAGECAST_HAVE_BLOCKS is set. Classifiers() tests the CPU on its first
 * call and keeps the resulting list for the life of the process. Quote parity starts afresh in
 * each block, so a walk that crosses blocks has to carry it over itself.
 */
#include "drawio/block_masks.h"

#include <vector>

#include "drawio/simd_bytes.h"

namespace pagecast::drawio {
namespace {

constexpr size_t kBlock = 64;

}  // namespace

void ClassifyPlain(const char* p, size_t blocks, BlockMasks* out) {
  for (size_t b = 0; b < blocks; ++b, p += kBlock) {
    BlockMasks m{};
    bool odd = false;
    for (unsigned i = 0; i < kBlock; ++i) {
      const uint64_t bit = uint64_t{1} << i;
      m.lt |= p[i] == '<' ? bit : 0;
      m.gt |= p[i] == '>' ? bit : 0;
      m.sq |= p[i] == '\'' ? bit : 0;
      if (p[i] == '"') {
        m.dq |= bit;
        odd = !odd;
      }
      // The flip comes before this test, so an opening quote counts as inside and a closing one as
      // outside: quotes at 3 and 6 set bits 3, 4 and 5.
      m.dqOdd |= odd ? bit : 0;
    }
    out[b] = m;
  }
}

#if PAGECAST_HAVE_BLOCKS

namespace {

using simd::Bits;
using simd::Load16;

void ClassifySse2(const char* p, size_t blocks, BlockMasks* out) {
  for (size_t b = 0; b < blocks; ++b, p += kBlock) {
    BlockMasks m{};
    for (size_t k = 0; k < kBlock / 16; ++k) {
      const __m128i v = Load16(p + 16 * k);
      const size_t shift = 16 * k;
      // Widened before the shift, which reaches 48 for the last 16 bytes.
      m.lt |= static_cast<uint64_t>(Bits(v, '<')) << shift;
      m.gt |= static_cast<uint64_t>(Bits(v, '>')) << shift;
      m.dq |= static_cast<uint64_t>(Bits(v, '"')) << shift;
      m.sq |= static_cast<uint64_t>(Bits(v, '\'')) << shift;
    }
    uint64_t x = m.dq;
    // Each round doubles the reach of the exclusive-or: after shifts 1, 2 and 4 a bit holds the
    // parity of itself and the seven below it, and after 32 that of all bits up to it.
    for (unsigned s = 1; s < 64; s *= 2) {
      x ^= x << s;
    }
    m.dqOdd = x;
    out[b] = m;
  }
}

// The bytes c among the 64 of lo and hi, as bits.
__attribute__((target("avx2"), always_inline)) inline uint64_t Bits64(
    __m256i lo, __m256i hi, char c) {
  const __m256i k = _mm256_set1_epi8(c);
  // The mask comes back as a signed int: without the cast to 32 unsigned bits, a match at byte 31
  // would sign-extend over the upper half.
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, k))) |
         static_cast<uint64_t>(static_cast<uint32_t>(
             _mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, k))))
             << 32;
}

__attribute__((target("avx2,pclmul"))) void ClassifyAvx2(const char* p,
                                                         size_t blocks,
                                                         BlockMasks* out) {
  for (size_t b = 0; b < blocks; ++b, p += kBlock) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hi =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    BlockMasks m{};
    m.lt = Bits64(lo, hi, '<');
    m.gt = Bits64(lo, hi, '>');
    m.dq = Bits64(lo, hi, '"');
    m.sq = Bits64(lo, hi, '\'');
    // A carry-less multiplication by all ones is the running exclusive-or.
    m.dqOdd = static_cast<uint64_t>(_mm_cvtsi128_si64(
        _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(m.dq)),
                             _mm_set1_epi8(-1), 0)));
    out[b] = m;
  }
}

}  // namespace

std::span<const Classifier> Classifiers() {
  static const std::vector<Classifier> found = [] {
    std::vector<Classifier> c;
    // ClassifyAvx2 uses both instruction sets, so one alone is not enough.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul")) {
      c.push_back({"avx2", ClassifyAvx2});
    }
    c.push_back({"sse2", ClassifySse2});
    return c;
  }();
  return found;
}

bool BlockScanAvailable() {
  return true;
}

#else

std::span<const Classifier> Classifiers() {
  return {};
}

bool BlockScanAvailable() {
  return false;
}

#endif

}  // namespace pagecast::drawio
