#pragma once

// The block masks of a read buffer, made as the walk over page content
// comes to them, a few blocks ahead.

#include <array>
#include <cstddef>
#include <cstdint>

#include "drawio/block_masks.h"
#include "drawio/byte_source.h"

namespace pagecast::drawio {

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

}  // namespace pagecast::drawio
