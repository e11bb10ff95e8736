#pragma once

// The vector helpers that the block classifiers and the block walk share:
// loads of 16 bytes and the bits of the bytes of a kind among them. Only
// with the block scan in the build (PAGECAST_BLOCK_SCAN, given to the
// files that include this) and SSE2 on the target; PAGECAST_HAVE_BLOCKS
// says which.

#if PAGECAST_BLOCK_SCAN && defined(__SSE2__)
#include <immintrin.h>
#define PAGECAST_HAVE_BLOCKS 1
#else
#define PAGECAST_HAVE_BLOCKS 0
#endif

#if PAGECAST_HAVE_BLOCKS

namespace pagecast::drawio::simd {

inline unsigned char Byte(const char* p) {
  return static_cast<unsigned char>(*p);
}

inline __m128i Load16(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The bytes equal to c among 16, as bits.
inline unsigned Bits(__m128i v, char c) {
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
}

// The whitespace bytes among 16, as bits.
inline unsigned SpaceBits(__m128i v) {
  return Bits(v, ' ') | Bits(v, '\n') | Bits(v, '\t') | Bits(v, '\r');
}

// The bytes up to the space among 16, whitespace and control bytes, as
// bits: two instructions where SpaceBits takes eight.
inline unsigned LowBits(__m128i v) {
  return static_cast<unsigned>(_mm_movemask_epi8(
      _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(' ')), v)));
}

}  // namespace pagecast::drawio::simd

#endif
