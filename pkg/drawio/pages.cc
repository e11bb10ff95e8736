#include "pkg/drawio/pages.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace pagecast::drawio {

namespace {

constexpr std::string_view kInvalidXml = "Invalid xml";

bool IsSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The bytes that end a run of a tag's bytes outside its values: the ">"
// and the quotes that open a value.
constexpr auto kTagStop = [] {
  std::array<bool, 256> stop{};
  stop['>'] = stop['"'] = stop['\''] = true;
  return stop;
}();

// The first `c` in [p, end), or end.
inline const char* FindByte(const char* p, const char* end, char c) {
  const void* hit = std::memchr(p, c, static_cast<size_t>(end - p));
  return hit != nullptr ? static_cast<const char*>(hit) : end;
}

// The first ">", '"' or "'" in [p, end), or end. The runs between a tag's
// values are short, so a plain loop beats any call here.
inline const char* FindTagStop(const char* p, const char* end) {
  while (p < end && !kTagStop[static_cast<unsigned char>(*p)]) {
    ++p;
  }
  return p;
}

// The stream behind a 4096-byte buffer. The last two bytes of the previous
// buffer are kept in front of the next one, so that up to two bytes just
// taken can always be given back (Unget), wherever a refill fell.
class Source {
 public:
  explicit Source(Reader& reader) : reader_(reader) { buf_[0] = buf_[1] = 0; }

  // Whether the input stopped because a read failed (rather than ended).
  const Error& ReadError() const { return err_; }

  int Get() {
    if (pos_ == len_ && !Fill()) {
      return -1;
    }
    return static_cast<unsigned char>(buf_[pos_++]);
  }

  void Unget(size_t n) { pos_ -= n; }

  // Consumes bytes up to and including the next `c`; false when the input
  // stops first. When `out` is given, the bytes before `c` are appended.
  bool SkipPast(char c, std::string* out = nullptr) {
    for (;;) {
      if (pos_ == len_ && !Fill()) {
        return false;
      }
      const char* start = buf_ + pos_;
      const char* const end = buf_ + len_;
      const char* hit = FindByte(start, end, c);
      const auto n = static_cast<size_t>(hit - start);
      if (out != nullptr) {
        out->append(start, n);
      }
      if (hit != end) {
        pos_ += n + 1;
        return true;
      }
      pos_ = len_;
    }
  }

  // Consumes the rest of a start tag up to and including its ">", passing
  // over quoted values whole, and tells whether the last byte before the
  // ">" that was neither whitespace nor in a value was "/". `last` is the
  // last such byte taken already. This checks nothing of the tag's form: it
  // serves for the content of pages, whose markup is not examined.
  bool SkipTag(int last, bool& selfClosing) {
    for (;;) {
      if (pos_ == len_ && !Fill()) {
        return false;
      }
      const char* const start = buf_ + pos_;
      const char* const end = buf_ + len_;
      const char* p = FindTagStop(start, end);
      // The last byte before p that is not whitespace, if there is one.
      const char* q = p;
      while (q > start && IsSpace(static_cast<unsigned char>(q[-1]))) {
        --q;
      }
      if (q > start) {
        last = static_cast<unsigned char>(q[-1]);
      }
      if (p == end) {
        pos_ = len_;
        continue;
      }
      const auto c = static_cast<unsigned char>(*p);
      pos_ = static_cast<size_t>(p - buf_) + 1;
      if (c == '>') {
        selfClosing = last == '/';
        return true;
      }
      if (!SkipPast(static_cast<char>(c))) {  // a quoted value
        return false;
      }
      last = c;
    }
  }

  // Consumes bytes up to and including the first ">" that follows at least
  // `run` bytes `c` ("-->", "]]>", "?>"), counting `seen` bytes `c` that
  // were taken already. False when the input stops first.
  bool SkipPastRun(char c, int run, int seen = 0) {
    for (;;) {
      const int b = Get();
      if (b < 0) {
        return false;
      }
      if (b == '>' && seen >= run) {
        return true;
      }
      seen = (b == static_cast<unsigned char>(c)) ? seen + 1 : 0;
    }
  }

 private:
  bool Fill() {
    if (stopped_) {
      return false;
    }
    // Keep the last two bytes for Unget.
    const size_t keep = std::min<size_t>(len_, kKeep);
    std::memmove(buf_ + kKeep - keep, buf_ + len_ - keep, keep);
    ReadResult r = reader_.Read(std::span<char>(buf_ + kKeep, kReadBufferSize));
    if (r.err || r.n == 0) {
      err_ = std::move(r.err);
      stopped_ = true;
      pos_ = len_ = kKeep;
      return false;
    }
    pos_ = kKeep;
    len_ = kKeep + std::min(r.n, kReadBufferSize);
    return true;
  }

  static constexpr size_t kKeep = 2;

  Reader& reader_;
  // Only the first kKeep bytes need a value before the first read.
  char buf_[kKeep + kReadBufferSize];
  size_t pos_ = kKeep;
  size_t len_ = kKeep;
  bool stopped_ = false;
  Error err_;
};

// The first bytes of a name, enough to compare it with "mxfile", "diagram"
// and "name" without holding names of any length.
class ShortName {
 public:
  void Add(int c) {
    if (len_ < sizeof(head_)) {
      head_[len_] = static_cast<char>(c);
    }
    ++len_;
    last_ = c;
  }
  int Last() const { return last_; }
  void DropLast() { --len_; }
  size_t size() const { return len_; }
  bool operator==(std::string_view s) const {
    return len_ == s.size() && std::string_view(head_, len_) == s;
  }

 private:
  char head_[8] = {};
  size_t len_ = 0;
  int last_ = -1;
};

enum class Status { kOk, kBad, kStopped };

struct StartTag {
  ShortName name;
  bool selfClosing = false;
  // Whether the name was read up to its end: a tag cut off after that
  // point had at least two bytes after its "<".
  bool nameDone = false;
};

// Reads a start tag from just after its "<" to its ">". When `nameAttr` is
// given and the element is a `diagram`, the last `name` value is stored
// there.
Status ReadStartTag(Source& src, StartTag& tag, std::string* nameAttr) {
  int c;
  for (;;) {
    c = src.Get();
    if (c < 0) {
      return Status::kStopped;
    }
    if (IsSpace(c) || c == '>') {
      break;
    }
    tag.name.Add(c);
  }
  tag.nameDone = true;
  if (c == '>' && tag.name.Last() == '/') {
    tag.name.DropLast();
    tag.selfClosing = true;
  }
  if (tag.name.size() == 0) {
    return Status::kBad;  // "<>", "< x", "</>"-like forms
  }
  if (c == '>') {
    return Status::kOk;
  }
  const bool capture = nameAttr != nullptr && tag.name == "diagram";
  bool slash = false;
  for (;;) {
    c = src.Get();
    if (c < 0) {
      return Status::kStopped;
    }
    if (IsSpace(c)) {
      continue;
    }
    if (c == '>') {
      tag.selfClosing = slash;
      return Status::kOk;
    }
    if (slash) {
      return Status::kBad;  // a "/" that does not end the tag
    }
    if (c == '/') {
      slash = true;
      continue;
    }
    // An attribute: name, optional whitespace, "=", a quoted value.
    ShortName attr;
    while (!IsSpace(c) && c != '=') {
      if (c == '>') {
        return Status::kBad;  // an attribute without "="
      }
      attr.Add(c);
      c = src.Get();
      if (c < 0) {
        return Status::kStopped;
      }
    }
    while (IsSpace(c)) {
      c = src.Get();
      if (c < 0) {
        return Status::kStopped;
      }
    }
    if (c != '=') {
      return Status::kBad;
    }
    const int quote = src.Get();
    if (quote < 0) {
      return Status::kStopped;
    }
    if (quote != '"' && quote != '\'') {
      return Status::kBad;
    }
    std::string* value = nullptr;
    if (capture && attr == "name") {
      nameAttr->clear();
      value = nameAttr;
    }
    if (!src.SkipPast(static_cast<char>(quote), value)) {
      return Status::kStopped;
    }
  }
}

// Reads a closing tag from just after its "</" to its ">"; whitespace in it
// is ignored.
Status ReadEndTag(Source& src, ShortName& name) {
  for (;;) {
    const int c = src.Get();
    if (c < 0) {
      return Status::kStopped;
    }
    if (c == '>') {
      return Status::kOk;
    }
    if (!IsSpace(c)) {
      name.Add(c);
    }
  }
}

// Skips what follows "<!" after the first element: a CDATA section or a
// comment; anything else breaks the rules. `b2` is the byte after the "!",
// or -1 when the input stopped there.
Status SkipDeclaration(Source& src, int b2) {
  if (b2 == '[') {
    for (char want : std::string_view("CDATA[")) {
      const int c = src.Get();
      if (c < 0) {
        return Status::kStopped;
      }
      if (c != static_cast<unsigned char>(want)) {
        return Status::kBad;
      }
    }
    return src.SkipPastRun(']', 2) ? Status::kOk : Status::kStopped;
  }
  if (b2 == '-') {
    const int b3 = src.Get();
    if (b3 != '-') {
      return b3 < 0 ? Status::kStopped : Status::kBad;
    }
    return src.SkipPastRun('-', 2) ? Status::kOk : Status::kStopped;
  }
  return b2 < 0 ? Status::kStopped : Status::kBad;
}

class Scanner {
 public:
  explicit Scanner(Reader& reader) : src_(reader) {}

  Result<std::vector<std::string>> Run() {
    Error err = BeforeFirstElement();
    if (!err) {
      err = Outside();
    }
    return {std::move(pages_), std::move(err)};
  }

 private:
  static Error Invalid() { return TextError(std::string(kInvalidXml)); }

  // Skips what may stand before the first element: text, comments, the
  // declaration, a document type declaration, processing instructions.
  // Returns with the first element's "<" consumed.
  Error BeforeFirstElement() {
    for (;;) {
      if (!src_.SkipPast('<')) {
        return Invalid();
      }
      const int b1 = src_.Get();
      if (b1 < 0) {
        return Invalid();
      }
      if (b1 != '!' && b1 != '?') {
        src_.Unget(1);
        return Error();
      }
      const int b2 = src_.Get();
      const int b3 = b2 < 0 ? -1 : src_.Get();
      if (b3 < 0) {
        return Invalid();
      }
      if (b2 == '-' && b3 == '-') {
        if (!src_.SkipPastRun('-', 2)) {
          return Invalid();
        }
        continue;
      }
      // A declaration: up to the first ">" not matched by a "<" inside it.
      src_.Unget(2);
      size_t depth = 1;
      while (depth > 0) {
        const int c = src_.Get();
        if (c < 0) {
          return Invalid();
        }
        if (c == '<') {
          ++depth;
        } else if (c == '>') {
          --depth;
        }
      }
    }
  }

  // Outside every mxfile element, from just after a "<".
  Error Outside() {
    for (;;) {
      const int b1 = src_.Get();
      const int b2 = b1 < 0 ? -1 : src_.Get();
      if (b2 < 0) {
        return Invalid();
      }
      Status st = Status::kOk;
      if (b1 == '!') {
        st = SkipDeclaration(src_, b2);
      } else if (b1 == '?') {
        st = src_.SkipPastRun('?', 1, b2 == '?' ? 1 : 0) ? Status::kOk
                                                         : Status::kStopped;
      } else if (b1 == '/') {
        src_.Unget(1);
        ShortName ignored;
        st = ReadEndTag(src_, ignored);
      } else {
        src_.Unget(2);
        StartTag tag;
        st = ReadStartTag(src_, tag, nullptr);
        if (st == Status::kOk && tag.name == "mxfile" && !tag.selfClosing) {
          if (Error err = InsideMxfile()) {
            return err;
          }
        }
      }
      if (st != Status::kOk) {
        return Invalid();
      }
      if (!src_.SkipPast('<')) {
        return Error();  // the end of the input between tags
      }
    }
  }

  // The content of an mxfile element, up to its closing tag. Children are
  // counted by depth; the direct ones named diagram are the pages.
  Error InsideMxfile() {
    std::vector<std::string> pending;
    size_t depth = 0;
    for (;;) {
      if (!src_.SkipPast('<')) {
        return Stopped();
      }
      const int b1 = src_.Get();
      if (b1 < 0) {
        return Stopped();
      }
      Status st = Status::kOk;
      if (b1 == '/' && depth > 0) {
        // Inside a page only the nesting matters, not the names.
        st = src_.SkipPast('>') ? Status::kOk : Status::kStopped;
        --depth;
      } else if (b1 == '/') {
        ShortName name;
        st = ReadEndTag(src_, name);
        if (st == Status::kOk) {
          if (depth == 0) {
            if (!(name == "mxfile")) {
              return Invalid();
            }
            for (std::string& p : pending) {
              pages_.push_back(std::move(p));
            }
            return Error();
          }
          --depth;
        }
      } else if (b1 == '!') {
        st = SkipDeclaration(src_, src_.Get());
      } else if (b1 == '?') {
        st = src_.SkipPastRun('?', 1) ? Status::kOk : Status::kStopped;
      } else if (depth > 0) {
        bool selfClosing = false;
        if (b1 == '>') {
          st = Status::kBad;
        } else if (!src_.SkipTag(b1, selfClosing)) {
          st = Status::kStopped;
        } else if (!selfClosing) {
          ++depth;
        }
      } else {
        src_.Unget(1);
        StartTag tag;
        std::string name;
        st = ReadStartTag(src_, tag, &name);
        if (st == Status::kStopped && (tag.nameDone || tag.name.size() >= 2)) {
          return Invalid();  // cut off inside a page's start tag
        }
        if (st == Status::kOk) {
          if (tag.name == "diagram") {
            pending.push_back(std::move(name));
          }
          if (!tag.selfClosing) {
            ++depth;
          }
        }
      }
      if (st == Status::kBad) {
        return Invalid();
      }
      if (st == Status::kStopped) {
        return Stopped();
      }
    }
  }

  // The failure of an input that stopped inside an mxfile element.
  Error Stopped() const {
    return src_.ReadError() ? src_.ReadError() : TextError("EOF");
  }

  Source src_;
  std::vector<std::string> pages_;
};

}  // namespace

Result<std::vector<std::string>> Diagrams(Reader& reader) {
  return Scanner(reader).Run();
}

}  // namespace pagecast::drawio
