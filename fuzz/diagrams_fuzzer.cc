// Page discovery on arbitrary bytes. The first byte of the input picks how
// the second stream splits its reads and whether its last read fails; the
// rest is the document. Whatever the split, the outcome must equal that of
// whole reads, and a failure must be one the reading rules allow.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/drawio/pages.h"

namespace {

using namespace pagecast::drawio;

class Chunked final : public Reader {
 public:
  Chunked(std::string_view data, uint8_t seed, Error failure)
      : data_(data), seed_(seed), failure_(std::move(failure)) {}
  ReadResult Read(std::span<char> buf) override {
    if (pos_ == data_.size()) {
      return {0, failure_};
    }
    // Read sizes from 1 up, varying with the seed and the position.
    seed_ = static_cast<uint8_t>(seed_ * 37 + 11);
    size_t n = seed_ == 0 ? buf.size() : 1 + seed_ % 13;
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
  Error failure_;
};

[[noreturn]] void Fail(const char* what) {
  __builtin_printf("property broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const uint8_t control = data[0];
  const std::string_view doc(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool failLast = (control & 0x80) != 0;
  const Error readErr = TextError("read f: input/output error");

  Chunked whole(doc, 0, failLast ? readErr : Error());
  const Result<std::vector<std::string>> a = Diagrams(whole);
  Chunked split(doc, static_cast<uint8_t>(control | 1),
                failLast ? readErr : Error());
  const Result<std::vector<std::string>> b = Diagrams(split);

  if (static_cast<bool>(a.err) != static_cast<bool>(b.err)) {
    Fail("split reads change success");
  }
  if (a.err) {
    const std::string text = a.err.Text();
    if (text != b.err.Text()) {
      Fail("split reads change the failure");
    }
    if (text != "Invalid xml" && text != "EOF" &&
        !(failLast && text == readErr.Text())) {
      Fail("a failure the reading rules do not allow");
    }
  } else if (a.value != b.value) {
    Fail("split reads change the pages");
  }
  return 0;
}
