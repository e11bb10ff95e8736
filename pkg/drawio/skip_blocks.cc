#include "drawio/skip_blocks.h"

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

// The bytes up to the space among 16, whitespace and control bytes, as
// bits: two instructions where SpaceBits takes eight.
inline unsigned LowBits(__m128i v) {
  return static_cast<unsigned>(_mm_movemask_epi8(
      _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(' ')), v)));
}

// What the byte after a "<" makes of a tag, for the fast path: a closing
// tag, the first byte of a start tag's name, or something left to the
// state machine (a construct, "<>", whitespace).
enum class TagKind : unsigned char { kOther, kStart, kEnd };
inline constexpr std::array<TagKind, 256> kTagKinds = [] {
  std::array<TagKind, 256> kinds{};
  for (auto& k : kinds) {
    k = TagKind::kStart;
  }
  kinds['/'] = TagKind::kEnd;
  kinds['!'] = kinds['?'] = kinds['>'] = TagKind::kOther;
  kinds[' '] = kinds['\t'] = kinds['\n'] = kinds['\r'] = TagKind::kOther;
  return kinds;
}();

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

// All ones when an odd number of double quotes stand before byte i of the
// block b, so that b's dqOdd, flipped by it, marks the values from i on.
inline uint64_t OddBefore(const BlockMasks& b, size_t i) {
  return i == 0 ? 0 : uint64_t{0} - ((b.dqOdd >> (i - 1)) & 1);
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
  // the state machine goes on, in character data again: at the "<" of the
  // first tag it leaves to it, before the text that leads there, or at the
  // end of the buffer. Sets `done` when the outermost element has closed.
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
  uint64_t flip = OddBefore(*b, i);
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

// The tags of a page are nearly all ordinary: a start tag whose name of 1
// to 14 bytes ends at whitespace or ">", with double-quoted values, or a
// closing tag whose name of up to 15 bytes runs straight to its ">", with
// no "<" in a value and little text between them. Those are read here from
// the masks, each block once: a running exclusive-or of the double quotes,
// carried from block to block, marks the bytes inside values, and the "<",
// ">" and "'" outside them are taken in order. What the walk assumes is
// checked where it meets it, and it stops at the last place before that
// all held: a "<" that it leaves to the state machine, or the start of the
// text before it.
size_t Walk::OrdinaryTags(size_t p, bool& done) {
  // Room for a probe of 16 bytes past a closing tag's "</".
  constexpr size_t kRoom = 2 + 16 + 1;
  if (len_ < kRoom || p >= len_) {
    return p;
  }
  // Locals, so that the stores of the pushes cannot make the compiler read
  // them again.
  const char* const data = data_;
  const size_t len = len_;
  OpenElements& open = open_;
  const size_t last = len - kRoom;  // the last "<" read here
  constexpr size_t kText = ~size_t{0};
  size_t start = kText;  // the "<" of the start tag being read
  size_t nameLen = 0;
  size_t text = p;  // where the text before the next tag begins
  size_t w = p / kBlock;
  uint64_t above = From(p % kBlock);
  // The masks of blocks below `ready` are made; the walk only goes on.
  const BlockMasks* masks = nullptr;
  size_t ready = 0;
  const auto block = [&](size_t i) {
    if (i >= ready) {
      masks = &index_.At(i) - i;
      ready = index_.MadeTo();
    }
    return masks + i;
  };
  const BlockMasks* b = block(w);
  // Values are counted from p on: the quotes before it in its block are
  // none of the walk's business. Then all ones when a block starts inside
  // a value.
  uint64_t carry = OddBefore(*b, p % kBlock);
  for (;;) {
    const uint64_t values = b->dqOdd ^ carry;
    // A "<" inside what the parity takes for a value. In a start tag that is
    // a value holding "<", which the state machine reads; in text, it means
    // that quotes in the text have put the parity out of step, and the "<"
    // begins a tag that the walk would miss.
    if ((b->lt & values & above) != 0) {
      return start != kText ? start : text;
    }
    const uint64_t lt = b->lt & ~values;
    const uint64_t sq = b->sq & ~values;
    for (uint64_t events = (lt | (b->gt & ~values) | sq) & above; events != 0;
         events &= events - 1) {
      const uint64_t bit = events & (0 - events);
      const size_t at = w * kBlock + static_cast<size_t>(__builtin_ctzll(bit));
      if (start != kText) {
        // In a start tag, whose next structural byte must be its ">".
        if ((bit & (lt | sq)) != 0) {
          return start;
        }
        const int end = Byte(data + at - 1);
        if (end != '/' &&
            (!IsXmlSpace(end) ||
             LastNonSpace(data + start + 1, data + at, -1) != '/')) {
          open.push_back(ElementKey::OfShort(data + start + 1, nameLen));
        }
        start = kText;
        text = at + 1;
        continue;
      }
      if ((bit & lt) == 0 || at < text) {
        // ">" and "'" mean nothing in text, and a "<" before `text` is
        // part of a closing tag's name.
        continue;
      }
      if (at > last) {
        return at;
      }
      const char* const tag = data + at;
      const TagKind kind = kTagKinds[Byte(tag + 1)];
      if (kind == TagKind::kEnd) {
        // Its ">" must come first, with no whitespace before it and no
        // double quote, which would have put the values out of step.
        const __m128i name = Load16(tag + 2);
        const unsigned gt = Bits(name, '>');
        const unsigned other = LowBits(name) | Bits(name, '"');
        if (gt == 0 || (other & (gt ^ (gt - 1))) != 0) {
          return at;
        }
        const auto n = static_cast<size_t>(__builtin_ctz(gt));
        const uint64_t key = n <= ElementKey::kShort
                                 ? ElementKey::OfShort(tag + 2, n)
                                 : ElementKey::Of({tag + 2, n});
        if (key == open.back()) {
          open.pop_back();
          if (open.empty()) {
            done = true;
            return at + 2 + n + 1;
          }
        }
        // Its ">" comes next, and the text ignores it.
        text = at + 2 + n + 1;
        continue;
      }
      const __m128i head = Load16(tag + 1);
      const unsigned stops = LowBits(head) | Bits(head, '>');
      const unsigned quotes = Bits(head, '"');
      // A name that ends at a byte below the space other than whitespace,
      // a long one, or one with a quote in it is the state machine's.
      if (kind != TagKind::kStart || stops == 0 ||
          (quotes & (stops ^ (stops - 1))) != 0) {
        return at;
      }
      nameLen = static_cast<size_t>(__builtin_ctz(stops));
      if (nameLen > ElementKey::kShort || !kNameStop[Byte(tag + 1 + nameLen)]) {
        return at;
      }
      start = at;
    }
    if (start == kText && text <= w * kBlock && (b->lt & above) == 0) {
      // A whole block of text: the rest of a long run is passed with
      // memchr, which looks for nothing else. Quotes in it do not count.
      const size_t from = (w + 1) * kBlock;
      const void* hit =
          from < len ? std::memchr(data + from, '<', len - from) : nullptr;
      if (hit == nullptr) {
        return len;
      }
      const auto next =
          static_cast<size_t>(static_cast<const char*>(hit) - data);
      w = next / kBlock;
      above = From(next % kBlock);
      b = block(w);
      carry = OddBefore(*b, next % kBlock);
      continue;
    }
    carry = uint64_t{0} - (values >> 63);
    above = ~uint64_t{0};
    if (++w * kBlock >= len) {
      return start != kText ? start : text;
    }
    b = block(w);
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
