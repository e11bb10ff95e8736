#include "drawio/block_index.h"

#include <algorithm>
#include <cstring>

namespace pagecast::drawio {
namespace {

constexpr size_t kBlock = 64;
// Blocks classified at a time: far enough ahead for a typical tag, near
// enough that a small page's walk does not classify bytes it never reaches.
constexpr size_t kBatch = 8;

}  // namespace

BlockIndex::BlockIndex(ClassifyFunc classify) : classify_(classify) {
  if (classify_ == nullptr && !Classifiers().empty()) {
    classify_ = Classifiers().front().classify;
  }
}

const BlockMasks& BlockIndex::Classify(size_t w) {
  // Blocks are mostly asked for in order, but a walk that passed some over
  // (by memchr) may come back to them.
  if (w < from_ || w > to_) {
    from_ = to_ = w;
  }
  const size_t blocks = (size_ + kBlock - 1) / kBlock;
  const size_t upto = std::min(w + kBatch, blocks);
  const size_t full = std::min(upto, size_ / kBlock);
  if (full > to_) {
    classify_(data_ + to_ * kBlock, full - to_, &masks_[to_]);
    to_ = full;
  }
  if (to_ < upto) {
    // The last bytes of a short read: a zero byte is in no class.
    alignas(32) char tail[kBlock] = {};
    std::memcpy(tail, data_ + to_ * kBlock, size_ - to_ * kBlock);
    classify_(tail, 1, &masks_[to_]);
    ++to_;
  }
  return masks_[w];
}

}  // namespace pagecast::drawio
