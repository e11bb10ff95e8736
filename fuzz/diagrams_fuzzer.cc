// Page discovery on arbitrary bytes. The byte-by-byte scan of whole reads
// is the reference; the block scan must give exactly its outcome, and the
// same extents, with whole reads, with reads of varied sizes, and with a
// first read of each length from 0 to 63, so that read boundaries fall at
// every offset of a 64-byte block. The first byte of the input picks the
// varied sizes and whether the last read fails; the rest is the document.
// Every classifier the machine has must also give the masks of the plain
// loop over each block of the document.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "drawio/pages.h"
#include "drawio/skip_blocks.h"

namespace {

using namespace pagecast::drawio;

class Chunked final : public Reader {
 public:
  // seed 0: whole reads; otherwise sizes from 1 up that vary with the seed
  // and the position. `first`, when not 0, is the size of the first read.
  Chunked(std::string_view data, uint8_t seed, size_t first, Error failure)
      : data_(data), seed_(seed), first_(first), failure_(std::move(failure)) {}
  ReadResult Read(std::span<char> buf) override {
    if (pos_ == data_.size()) {
      return {0, failure_};
    }
    size_t n = buf.size();
    if (first_ != 0) {
      n = first_;
      first_ = 0;
    } else if (seed_ != 0) {
      seed_ = static_cast<uint8_t>(seed_ * 37 + 11);
      n = seed_ == 0 ? buf.size() : 1 + seed_ % 13;
    }
    n = std::min({n, buf.size(), data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, Error()};
  }
  Error Close() override { return Error(); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  uint8_t seed_;
  size_t first_;
  Error failure_;
};

[[noreturn]] void Fail(const char* what) {
  __builtin_printf("property broken: %s\n", what);
  std::abort();
}

struct Outcome {
  std::vector<PageExtent> pages;
  std::string failure;  // empty on success
  bool operator==(const Outcome& o) const {
    if (failure != o.failure || pages.size() != o.pages.size()) {
      return false;
    }
    for (size_t i = 0; i < pages.size(); ++i) {
      const PageExtent& a = pages[i];
      const PageExtent& b = o.pages[i];
      if (a.name != b.name || a.begin != b.begin || a.end != b.end ||
          a.mxfileBegin != b.mxfileBegin || a.mxfileEnd != b.mxfileEnd) {
        return false;
      }
    }
    return true;
  }
};

Outcome Scan(Reader& r, ContentScan how) {
  auto [pages, err] = DiagramExtents(r, how);
  if (err) {
    return {{}, err.Text()};
  }
  return {std::move(pages), ""};
}

void CheckClassifiers(std::string_view doc) {
  for (size_t at = 0; at < doc.size(); at += 64) {
    char block[64] = {};
    std::memcpy(block, doc.data() + at, std::min<size_t>(64, doc.size() - at));
    BlockMasks want{};
    ClassifyPlain(block, 1, &want);
    for (const Classifier& c : Classifiers()) {
      BlockMasks got{};
      c.classify(block, 1, &got);
      if (got.lt != want.lt || got.gt != want.gt || got.dq != want.dq ||
          got.sq != want.sq || got.dqOdd != want.dqOdd) {
        Fail(c.name);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const uint8_t control = data[0];
  const std::string_view doc(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool failLast = (control & 0x80) != 0;
  const Error readErr =
      failLast ? TextError("read f: input/output error") : Error();

  Chunked whole(doc, 0, 0, readErr);
  const Outcome want = Scan(whole, ContentScan::kBytes);
  if (!want.failure.empty() && want.failure != "Invalid xml" &&
      want.failure != "EOF" && !(failLast && want.failure == readErr.Text())) {
    Fail("a failure the reading rules do not allow");
  }

  Chunked wholeBlocks(doc, 0, 0, readErr);
  if (!(Scan(wholeBlocks, ContentScan::kBlocks) == want)) {
    Fail("the block scan differs from the byte scan");
  }
  const auto seed = static_cast<uint8_t>(control | 1);
  for (ContentScan how : {ContentScan::kBytes, ContentScan::kBlocks}) {
    Chunked split(doc, seed, 0, readErr);
    if (!(Scan(split, how) == want)) {
      Fail("split reads change the outcome");
    }
  }
  for (size_t first = 1; first < 64 && first < doc.size(); ++first) {
    Chunked shifted(doc, 0, first, readErr);
    if (!(Scan(shifted, ContentScan::kBlocks) == want)) {
      Fail("a first read of this length changes the block scan");
    }
  }
  CheckClassifiers(doc);
  return 0;
}
