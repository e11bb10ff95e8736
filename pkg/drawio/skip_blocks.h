#pragma once

// Page content passed over a block of 64 bytes at a time. The bytes that
// give markup its structure ("<", ">" and both quotes) are found with
// vector compares, a read buffer at a time, and kept as bit masks; the walk
// then visits only their positions. Which bytes of a tag lie inside
// double-quoted values follows from the masks by a running exclusive-or,
// so a start tag costs a few steps however many attributes it has.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "drawio/byte_source.h"
#include "drawio/skip_markup.h"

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

// The masks of the read buffer that a ByteSource holds, made as far ahead
// as the walk needs them. Kept from one page to the next, since pages
// share buffers.
class BlockIndex {
 public:
  static constexpr size_t kWords = kReadBufferSize / 64;

  // Uses `classify` in place of the best classifier.
  explicit BlockIndex(ClassifyFunc classify = nullptr);

  // Makes the masks those of the buffer `data`, `size` bytes read by read
  // number `reads`; masks kept for that read stay.
  void Use(const char* data, size_t size, uint64_t reads) {
    if (reads != reads_) {
      reads_ = reads;
      from_ = to_ = 0;
    }
    data_ = data;
    size_ = size;
  }

  // The masks of block w of the buffer in use.
  const BlockMasks& At(size_t w) {
    return w - from_ < to_ - from_ ? masks_[w] : Classify(w);
  }

  // The block below which the masks are made, from the last one asked for
  // on.
  size_t MadeTo() const { return to_; }

 private:
  const BlockMasks& Classify(size_t w);

  ClassifyFunc classify_;
  const char* data_ = nullptr;
  size_t size_ = 0;
  uint64_t reads_ = 0;
  size_t from_ = 0;  // blocks [from_, to_) are classified
  size_t to_ = 0;
  std::array<BlockMasks, kWords> masks_;
};

// Whether this build and this machine have the block path. Without it,
// SkipContentBlocks is SkipContentBytes.
bool BlockScanAvailable();

// SkipContentBytes, a block at a time: the same outcome, the same place in
// the stream afterwards and the same reads, for every input. Comments,
// CDATA sections and processing instructions, rare in pages, are read by
// SkipConstruct.
Status SkipContentBlocks(ByteSource& src, OpenElements& open,
                         BlockIndex& index);

}  // namespace pagecast::drawio
