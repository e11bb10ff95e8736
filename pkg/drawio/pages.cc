#include "drawio/pages.h"

#include <cstdint>
#include <string_view>

#include "drawio/byte_source.h"
#include "drawio/element_key.h"
#include "drawio/skip_blocks.h"
#include "drawio/skip_markup.h"

namespace pagecast::drawio {

namespace {

constexpr std::string_view kInvalidXml = "Invalid xml";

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

struct StartTag {
  ShortName name;
  ElementKey key;
  bool selfClosing = false;
  // Whether the name was read up to its end: a tag cut off after that
  // point had at least two bytes after its "<".
  bool nameDone = false;
};

// Reads a start tag from just after its "<" to its ">". When `nameAttr` is
// given and the element is a `diagram`, the last `name` value is stored
// there.
Status ReadStartTag(ByteSource& src, StartTag& tag, std::string* nameAttr) {
  int c;
  for (;;) {
    c = src.Get();
    if (c < 0) {
      return Status::kStopped;
    }
    if (IsXmlSpace(c) || c == '>') {
      break;
    }
    tag.name.Add(c);
    tag.key.Add(static_cast<unsigned char>(c));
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
    if (IsXmlSpace(c)) {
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
    while (!IsXmlSpace(c) && c != '=') {
      if (c == '>') {
        return Status::kBad;  // an attribute without "="
      }
      attr.Add(c);
      c = src.Get();
      if (c < 0) {
        return Status::kStopped;
      }
    }
    while (IsXmlSpace(c)) {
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

class Scanner {
 public:
  // With `extents`, each page's place in the file is recorded there too.
  Scanner(Reader& reader, ContentScan how,
          std::vector<PageExtent>* extents = nullptr)
      : src_(reader),
        extents_(extents),
        blocks_(how == ContentScan::kBlocks && BlockScanAvailable()) {}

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
      const uint64_t lt = src_.Offset() - 1;  // the "<" just taken
      const int b1 = src_.Get();
      const int b2 = b1 < 0 ? -1 : src_.Get();
      if (b2 < 0) {
        return Invalid();
      }
      Status st = Status::kOk;
      if (b1 == '!' || b1 == '?') {
        st = SkipConstruct(src_, b1, b2);
      } else if (b1 == '/') {
        src_.Unget(1);
        ShortName ignored;
        st = ReadEndTag(src_, ignored);
      } else {
        src_.Unget(2);
        StartTag tag;
        st = ReadStartTag(src_, tag, nullptr);
        if (st == Status::kOk && tag.name == "mxfile" && !tag.selfClosing) {
          if (Error err = InsideMxfile(lt, src_.Offset())) {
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

  // The content of an mxfile element, up to its closing tag. Each child
  // extends to the closing tag that bears its own name; a closing tag that
  // does not match the innermost open child is part of that child's
  // content. The direct children named diagram are the pages.
  Error InsideMxfile(uint64_t mxfileBegin, uint64_t mxfileEnd) {
    std::vector<std::string> pending;
    std::vector<PageExtent> spans;
    bool inPage = false;  // the open child is a page
    open_.clear();
    for (;;) {
      if (!src_.SkipPast('<')) {
        return Stopped();
      }
      const uint64_t lt = src_.Offset() - 1;
      const int b1 = src_.Get();
      if (b1 < 0) {
        return Stopped();
      }
      Status st = Status::kOk;
      if (b1 == '/') {
        ShortName name;
        st = ReadEndTag(src_, name);
        if (st == Status::kOk) {
          if (!(name == "mxfile")) {
            return Invalid();
          }
          for (std::string& p : pending) {
            pages_.push_back(std::move(p));
          }
          if (extents_ != nullptr) {
            for (PageExtent& e : spans) {
              extents_->push_back(std::move(e));
            }
          }
          return Error();
        }
      } else if (b1 == '!' || b1 == '?') {
        st = SkipConstruct(src_, b1, src_.Get());
      } else {
        src_.Unget(1);
        StartTag tag;
        std::string name;
        st = ReadStartTag(src_, tag, &name);
        if (st == Status::kStopped && (tag.nameDone || tag.name.size() >= 2)) {
          return Invalid();  // cut off inside a page's start tag
        }
        if (st == Status::kOk) {
          inPage = tag.name == "diagram";
          if (inPage && extents_ != nullptr) {
            spans.push_back({name, lt, src_.Offset(), mxfileBegin, mxfileEnd});
          }
          if (inPage) {
            pending.push_back(std::move(name));
          }
          if (!tag.selfClosing) {
            open_.push_back(tag.key.Value());
            st = SkipContent();
            if (st == Status::kOk && inPage && extents_ != nullptr) {
              spans.back().end = src_.Offset();
            }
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

  // The content of a direct child of the mxfile element, up to and
  // including its closing tag.
  Status SkipContent() {
    return blocks_ ? SkipContentBlocks(src_, open_, index_)
                   : SkipContentBytes(src_, open_);
  }

  // The failure of an input that stopped inside an mxfile element.
  Error Stopped() const {
    return src_.ReadError() ? src_.ReadError() : TextError("EOF");
  }

  ByteSource src_;
  std::vector<PageExtent>* extents_;
  std::vector<std::string> pages_;
  bool blocks_;
  BlockIndex index_;
  OpenElements open_;
};

}  // namespace

Result<std::vector<std::string>> Diagrams(Reader& reader) {
  return Scanner(reader, ContentScan::kBlocks).Run();
}

Result<std::vector<std::string>> Diagrams(Reader& reader, ContentScan how) {
  return Scanner(reader, how).Run();
}

Result<std::vector<PageExtent>> DiagramExtents(Reader& reader,
                                               ContentScan how) {
  Result<std::vector<PageExtent>> r;
  r.err = Scanner(reader, how, &r.value).Run().err;
  return r;
}

std::string OnePageCopy(std::string_view file, const PageExtent& page) {
  std::string copy;
  copy.reserve(page.mxfileEnd - page.mxfileBegin + page.end - page.begin + 9);
  copy.append(file.substr(page.mxfileBegin, page.mxfileEnd - page.mxfileBegin));
  copy.append(file.substr(page.begin, page.end - page.begin));
  copy += "</mxfile>";
  return copy;
}

}  // namespace pagecast::drawio
