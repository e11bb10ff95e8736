#include "pkg/drawio/skip_blocks.h"

#include <algorithm>
#include <cstring>
#include <vector>

#if PAGECAST_BLOCK_SCAN && defined(__SSE2__)
#include <immintrin.h>
#define PAGECAST_HAVE_BLOCKS 1
#else
#define PAGECAST_HAVE_BLOCKS 0
#endif

namespace pagecast::drawio {

namespace {

constexpr size_t kBlock = 64;
// Blocks classified at a time: far enough ahead for a typical tag, near
// enough that a small page's walk does not classify bytes it never reaches.
constexpr size_t kBatch = 8;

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
      m.dqOdd |= odd ? bit : 0;
    }
    out[b] = m;
  }
}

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

#if PAGECAST_HAVE_BLOCKS

namespace {

inline unsigned char Byte(const char* p) {
  return static_cast<unsigned char>(*p);
}

inline __m128i Load16(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline unsigned Bits(__m128i v, char c) {
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
}

// The whitespace bytes among 16, as bits.
inline unsigned SpaceBits(__m128i v) {
  return Bits(v, ' ') | Bits(v, '\n') | Bits(v, '\t') | Bits(v, '\r');
}

void ClassifySse2(const char* p, size_t blocks, BlockMasks* out) {
  for (size_t b = 0; b < blocks; ++b, p += kBlock) {
    BlockMasks m{};
    for (size_t k = 0; k < kBlock / 16; ++k) {
      const __m128i v = Load16(p + 16 * k);
      const size_t shift = 16 * k;
      m.lt |= static_cast<uint64_t>(Bits(v, '<')) << shift;
      m.gt |= static_cast<uint64_t>(Bits(v, '>')) << shift;
      m.dq |= static_cast<uint64_t>(Bits(v, '"')) << shift;
      m.sq |= static_cast<uint64_t>(Bits(v, '\'')) << shift;
    }
    uint64_t x = m.dq;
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

inline uint64_t From(size_t i) {
  return ~uint64_t{0} << i;
}

// The first byte from p on that ends the name of a start tag, whitespace
// or ">", or end. Names are short: one probe of 16 bytes finds most ends.
inline const char* NameEnd(const char* p, const char* end) {
  for (; end - p >= 16; p += 16) {
    const __m128i v = Load16(p);
    if (const unsigned m = SpaceBits(v) | Bits(v, '>'); m != 0) {
      return p + __builtin_ctz(m);
    }
  }
  while (p != end && !kNameStop[Byte(p)]) {
    ++p;
  }
  return p;
}

// Adds the name bytes of a closing tag in [p, end) to key: all but
// whitespace, which is rare there. `limit` is the end of the buffer.
inline void AddEndName(ElementKey& key, const char* p, const char* end,
                       const char* limit) {
  const auto n = static_cast<size_t>(end - p);
  if (n <= 16 && limit - p >= 16 &&
      (SpaceBits(Load16(p)) & ((1u << n) - 1)) == 0) {
    key.Add({p, n});
    return;
  }
  while (p != end) {
    const char* q = p;
    while (q != end && !IsXmlSpace(Byte(q))) {
      ++q;
    }
    key.Add({p, static_cast<size_t>(q - p)});
    while (q != end && IsXmlSpace(Byte(q))) {
      ++q;
    }
    p = q;
  }
}

// The last byte before `to` and from `from` on that is not whitespace, or
// `otherwise` when there is none.
inline int LastNonSpace(const char* from, const char* to, int otherwise) {
  while (to != from) {
    --to;
    if (!IsXmlSpace(Byte(to))) {
      return Byte(to);
    }
  }
  return otherwise;
}

// What the next byte belongs to, kept from one buffer to the next.
enum class Mode {
  kText,     // character data, up to a "<"
  kOpen,     // the byte after a "<"
  kName,     // the name of a start tag
  kAttrs,    // the rest of a start tag, outside its values
  kValue,    // a quoted value, up to `quote`
  kEndName,  // a closing tag, up to its ">"
};

struct WalkState {
  Mode mode = Mode::kText;
  ElementKey key;  // the name of the tag being read
  int last = -1;   // the last byte of a start tag that can make it end "/>"
  char quote = '"';
};

enum class Step { kMore, kDone, kBad, kConstruct };

// One buffer's walk: `data` holds `len` bytes, of which those from `p` on
// are not taken yet. Positions are offsets into data.
class Walk {
 public:
  Walk(const char* data, size_t len, uint64_t reads, BlockIndex& index,
       WalkState& st, OpenElements& open)
      : data_(data), len_(len), index_(index), st_(st), open_(open) {
    index_.Use(data, len, reads);
  }

  // Walks on from p. Sets `stop` to the first byte not taken: len for
  // kMore, just past the "!" or "?" for kConstruct.
  Step Run(size_t p, size_t& stop);

 private:
  const BlockMasks& Masks(size_t w) { return index_.At(w); }

  // The first byte of the class `mask` at or after q, or len.
  template <class Mask>
  size_t Next(size_t q, Mask mask) {
    while (q < len_) {
      const size_t w = q / kBlock;
      if (const uint64_t m = mask(Masks(w)) & From(q % kBlock); m != 0) {
        return w * kBlock + static_cast<size_t>(__builtin_ctzll(m));
      }
      q = (w + 1) * kBlock;
    }
    return len_;
  }

  // The next "<" at or after q, or len. Text in markup is short and the
  // masks find its end; text that runs on past two blocks is left to
  // memchr, which looks for nothing else.
  size_t NextLt(size_t q) {
    for (int k = 0; k < 2 && q < len_; ++k) {
      const size_t w = q / kBlock;
      if (const uint64_t m = Masks(w).lt & From(q % kBlock); m != 0) {
        return w * kBlock + static_cast<size_t>(__builtin_ctzll(m));
      }
      q = (w + 1) * kBlock;
    }
    if (q >= len_) {
      return len_;
    }
    const void* hit = std::memchr(data_ + q, '<', len_ - q);
    return hit != nullptr
               ? static_cast<size_t>(static_cast<const char*>(hit) - data_)
               : len_;
  }

  // The first ">" or "'" at or after q, which lies before len and outside
  // any value, that is not inside a double-quoted value; len when the
  // buffer ends first, with `inValue` set when it ends inside one. dqOdd,
  // flipped when an odd number of quotes stand before q in its block,
  // marks the bytes inside values, and a value that goes on past the end
  // of a block carries into the next.
  size_t TagStop(size_t q, bool& inValue);

  // Passes over ordinary tags from p, in character data, and returns where
  // the first tag it leaves to the state machine begins.
  size_t OrdinaryTags(size_t p, bool& done);

  const char* const data_;
  const size_t len_;
  BlockIndex& index_;
  WalkState& st_;
  OpenElements& open_;
};

size_t Walk::TagStop(size_t q, bool& inValue) {
  size_t w = q / kBlock;
  const size_t i = q % kBlock;
  const BlockMasks* b = &Masks(w);
  uint64_t flip = i == 0 ? 0 : uint64_t{0} - ((b->dqOdd >> (i - 1)) & 1);
  uint64_t above = From(i);
  for (;;) {
    const uint64_t values = b->dqOdd ^ flip;
    if (const uint64_t m = (b->gt | b->sq) & above & ~values; m != 0) {
      return w * kBlock + static_cast<size_t>(__builtin_ctzll(m));
    }
    flip = uint64_t{0} - (values >> 63);
    above = ~uint64_t{0};
    if (++w * kBlock >= len_) {
      inValue = flip != 0;
      return len_;
    }
    b = &Masks(w);
  }
}

// The tags of a page are nearly all ordinary: a start tag whose name of up
// to 15 bytes ends at whitespace or ">", with double-quoted values, or a
// closing tag, whole in the buffer with room to spare.
// Those are read here in few steps, without the state machine; anything
// else is left to it, from the "<" on.
size_t Walk::OrdinaryTags(size_t p, bool& done) {
  // Room for a probe of 16 bytes past a name's start, with a byte to spare.
  constexpr size_t kRoom = 2 + 16 + 1;
  if (len_ < kRoom) {
    return p;
  }
  const size_t last = len_ - kRoom;  // the last "<" read here
  for (;;) {
    const size_t lt = NextLt(p);
    if (lt > last) {
      return lt;  // the bytes before it are character data
    }
    const char* const tag = data_ + lt;
    if (tag[1] == '/') {
      const size_t gt = Next(lt + 2, [](const BlockMasks& m) { return m.gt; });
      if (gt == len_) {
        return lt;
      }
      ElementKey key;
      AddEndName(key, tag + 2, data_ + gt, data_ + len_);
      if (key.Value() == open_.back()) {
        open_.pop_back();
        if (open_.empty()) {
          done = true;
          return gt + 1;
        }
      }
      p = gt + 1;
      continue;
    }
    const __m128i head = Load16(tag + 1);
    const unsigned stops = SpaceBits(head) | Bits(head, '>');
    if ((stops & 1) != 0 || Byte(tag + 1) == '!' || Byte(tag + 1) == '?' ||
        stops == 0) {
      return lt;  // no name, a construct, or a long name
    }
    const auto n = static_cast<size_t>(__builtin_ctz(stops));
    size_t q = lt + 1 + n;  // the byte after the name
    if (data_[q] != '>') {
      bool inValue = false;
      q = TagStop(q + 1, inValue);
      if (q == len_ || data_[q] != '>') {
        return lt;  // past the buffer, or a value in single quotes
      }
    }
    // The last byte before the ">" that is not whitespace; the name's own
    // last byte when there is nothing else.
    if (LastNonSpace(tag + 1, data_ + q, -1) != '/') {
      open_.push_back(ElementKey::Of({tag + 1, n}));
    }
    p = q + 1;
  }
}

Step Walk::Run(size_t p, size_t& stop) {
  const char* const end = data_ + len_;
  size_t region = p;  // where the start tag's bytes after last begin
  // The state in locals, which the compiler can keep in registers; saved
  // when the walk stops.
  Mode mode = st_.mode;
  ElementKey key = st_.key;
  int last = st_.last;
  char quote = st_.quote;
  const auto leave = [&](Step step, size_t at) {
    st_ = {mode, key, last, quote};
    stop = at;
    return step;
  };
  const auto endStartTag = [&](bool selfClosing) {
    if (!selfClosing) {
      open_.push_back(key.Value());
    }
    mode = Mode::kText;
  };
  for (;;) {
    switch (mode) {
      case Mode::kText: {
        bool done = false;
        p = OrdinaryTags(p, done);
        if (done) {
          return leave(Step::kDone, p);
        }
        const size_t lt = NextLt(p);
        if (lt == len_) {
          return leave(Step::kMore, len_);
        }
        p = lt + 1;
        mode = Mode::kOpen;
        [[fallthrough]];
      }
      case Mode::kOpen: {
        if (p == len_) {
          return leave(Step::kMore, len_);
        }
        const unsigned char c = Byte(data_ + p);
        key = ElementKey();
        if (c == '/') {
          ++p;
          mode = Mode::kEndName;
          break;
        }
        if (c == '!' || c == '?') {
          mode = Mode::kText;
          return leave(Step::kConstruct, p + 1);
        }
        if (c == '>') {
          return leave(Step::kBad, p + 1);  // "<>"
        }
        if (IsXmlSpace(c)) {
          last = c;
          region = ++p;
          mode = Mode::kAttrs;
          break;
        }
        mode = Mode::kName;
        [[fallthrough]];
      }
      case Mode::kName: {
        const char* name = data_ + p;
        const char* q = NameEnd(name, end);
        if (q != name) {
          key.Add({name, static_cast<size_t>(q - name)});
          last = Byte(q - 1);
        }
        if (q == end) {
          return leave(Step::kMore, len_);
        }
        p = static_cast<size_t>(q - data_) + 1;
        if (*q == '>') {
          endStartTag(last == '/');
          break;
        }
        region = p;
        mode = Mode::kAttrs;
        [[fallthrough]];
      }
      case Mode::kAttrs: {
        bool inValue = false;
        const size_t q = p < len_ ? TagStop(p, inValue) : len_;
        if (q == len_) {
          if (inValue) {
            quote = '"';
            mode = Mode::kValue;
          } else {
            last = LastNonSpace(data_ + region, end, last);
          }
          return leave(Step::kMore, len_);
        }
        p = q + 1;
        if (data_[q] == '>') {
          endStartTag(LastNonSpace(data_ + region, data_ + q, last) == '/');
        } else {
          quote = '\'';
          mode = Mode::kValue;
        }
        break;
      }
      case Mode::kValue: {
        const size_t q =
            quote == '"' ? Next(p, [](const BlockMasks& m) { return m.dq; })
                         : Next(p, [](const BlockMasks& m) { return m.sq; });
        if (q == len_) {
          return leave(Step::kMore, len_);
        }
        p = q + 1;
        last = static_cast<unsigned char>(quote);
        region = p;
        mode = Mode::kAttrs;
        break;
      }
      case Mode::kEndName: {
        const size_t gt = Next(p, [](const BlockMasks& m) { return m.gt; });
        AddEndName(key, data_ + p, data_ + gt, end);
        if (gt == len_) {
          return leave(Step::kMore, len_);
        }
        p = gt + 1;
        mode = Mode::kText;
        if (key.Value() == open_.back()) {
          open_.pop_back();
          if (open_.empty()) {
            return leave(Step::kDone, p);
          }
        }
        break;
      }
    }
  }
}

}  // namespace

std::span<const Classifier> Classifiers() {
  static const std::vector<Classifier> found = [] {
    std::vector<Classifier> c;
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

Status SkipContentBlocks(ByteSource& src, OpenElements& open,
                         BlockIndex& index) {
  WalkState st;
  for (;;) {
    const std::span<const char> window = src.Peek();
    if (window.empty()) {
      return Status::kStopped;
    }
    const size_t offset = src.WindowOffset();
    const char* const data = window.data() - offset;
    size_t stop = 0;
    const Step step =
        Walk(data, offset + window.size(), src.Reads(), index, st, open)
            .Run(offset, stop);
    src.Take(stop - offset);
    switch (step) {
      case Step::kMore:
        break;
      case Step::kDone:
        return Status::kOk;
      case Step::kBad:
        return Status::kBad;
      case Step::kConstruct: {
        const int b1 = Byte(data + stop - 1);  // the "!" or "?" just taken
        if (const Status s = SkipConstruct(src, b1, src.Get());
            s != Status::kOk) {
          return s;
        }
        break;
      }
    }
  }
}

#else

std::span<const Classifier> Classifiers() {
  return {};
}

bool BlockScanAvailable() {
  return false;
}

Status SkipContentBlocks(ByteSource& src, OpenElements& open, BlockIndex&) {
  return SkipContentBytes(src, open);
}

#endif

}  // namespace pagecast::drawio
