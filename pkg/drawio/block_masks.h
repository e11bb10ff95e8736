#pragma once

// The structural bytes of page content ("<", ">" and both quotes), found
// in blocks of 64 bytes with vector compares and kept as bit masks, and
// the classifiers that find them on this machine.

#include <cstddef>
#include <cstdint>
#include <span>

namespace pagecast::drawio {

// The structural bytes of one block: bit i stands for byte i. A plain
// record, so that an index of them costs nothing until it is filled;
// `BlockMasks m{}` starts with no bits.
struct BlockMasks {
  uint64_t lt;  // "<"
  uint64_t gt;  // ">"
  uint64_t dq;  // '"'
  uint64_t sq;  // "'"
  // Bit i set when an odd number of the bits 0..i of dq are: inside a
  // double-quoted value, when the block starts outside one.
  uint64_t dqOdd;
};

// Classifies `blocks` blocks of 64 bytes from p on.
using ClassifyFunc = void (*)(const char* p, size_t blocks, BlockMasks* out);

// Classifies with a plain loop, a byte at a time: what every vector
// classifier must agree with.
void ClassifyPlain(const char* p, size_t blocks, BlockMasks* out);

// The ways this machine can classify, best first, each with its name:
// "avx2" where the CPU has AVX2 and carry-less multiplication, then "sse2".
// Empty when the build has no block path.
struct Classifier {
  const char* name;
  ClassifyFunc classify;
};
std::span<const Classifier> Classifiers();

// Whether this build and this machine have the block path. Without it,
// SkipContentBlocks is SkipContentBytes and Classifiers() is empty.
bool BlockScanAvailable();

}  // namespace pagecast::drawio
