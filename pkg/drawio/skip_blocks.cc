#include "drawio/skip_blocks.h"

#include <array>
#include <cstring>

#include "drawio/simd_bytes.h"

namespace pagecast::drawio {

#if PAGECAST_HAVE_BLOCKS

namespace {

constexpr size_t kBlock = 64;

using simd::Bits;
using simd::Byte;
using simd::Load16;
using simd::LowBits;
using simd::SpaceBits;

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

// The steps of the fast path over ordinary tags (Walk::OrdinaryTags).
// Free functions of the bytes and the open elements, so that the walk
// keeps its state in registers across them.

// Whether the fast path took a tag, and whether that closed the outermost
// element.
enum class Taken { kNo, kYes, kLast };

// The closing tag whose "<" is at `tag`, with 16 bytes readable past its
// "</": the fast path's when its ">" comes within them, with no whitespace
// before it and no double quote, which would have put the values out of
// step. Pops the innermost open element when the names match; `length`
// is then the tag's, up to and with its ">".
[[gnu::always_inline]] inline Taken EndTagStep(const char* tag,
                                               OpenElements& open,
                                               size_t& length) {
  const __m128i name = Load16(tag + 2);
  const unsigned gt = Bits(name, '>');
  const unsigned other = LowBits(name) | Bits(name, '"');
  if (gt == 0 || (other & (gt ^ (gt - 1))) != 0) {
    return Taken::kNo;
  }
  const auto n = static_cast<size_t>(__builtin_ctz(gt));
  const uint64_t key = n <= ElementKey::kShort ? ElementKey::OfShort(tag + 2, n)
                                               : ElementKey::Of({tag + 2, n});
  length = 2 + n + 1;
  if (key == open.back()) {
    open.pop_back();
    if (open.empty()) {
      return Taken::kLast;
    }
  }
  return Taken::kYes;
}

// The start tag whose "<" is at `tag`, with 16 bytes readable past it: the
// fast path's when its name of 1 to ElementKey::kShort bytes ends at
// whitespace or ">" and holds no quote; `nameLen` is then its length. A
// name that ends at another byte below the space, a long one, or one with
// a quote in it is the state machine's.
[[gnu::always_inline]] inline bool StartTagStep(const char* tag,
                                                size_t& nameLen) {
  const __m128i head = Load16(tag + 1);
  const unsigned stops = LowBits(head) | Bits(head, '>');
  const unsigned quotes = Bits(head, '"');
  if (stops == 0 || (quotes & (stops ^ (stops - 1))) != 0) {
    return false;
  }
  nameLen = static_cast<size_t>(__builtin_ctz(stops));
  return nameLen <= ElementKey::kShort && kNameStop[Byte(tag + 1 + nameLen)];
}

// The ">" at `gt` ends the start tag whose "<" is at `tag` and whose name
// is `nameLen` bytes: the element is open unless the tag ends "/>", with
// or without whitespace between.
[[gnu::always_inline]] inline void CloseStartTag(const char* tag,
                                                 const char* gt, size_t nameLen,
                                                 OpenElements& open) {
  const int end = Byte(gt - 1);
  if (end != '/' &&
      (!IsXmlSpace(end) || LastNonSpace(tag + 1, gt, -1) != '/')) {
    open.push_back(ElementKey::OfShort(tag + 1, nameLen));
  }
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
        CloseStartTag(data + start, data + at, nameLen, open);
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
        size_t length = 0;
        switch (EndTagStep(tag, open, length)) {
          case Taken::kNo:
            return at;
          case Taken::kLast:
            done = true;
            return at + length;
          case Taken::kYes:
            // Its ">" comes next, and the text ignores it.
            text = at + length;
            continue;
        }
      }
      if (kind != TagKind::kStart || !StartTagStep(tag, nameLen)) {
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

Status SkipContentBlocks(ByteSource& src, OpenElements& open, BlockIndex&) {
  return SkipContentBytes(src, open);
}

#endif

}  // namespace pagecast::drawio
