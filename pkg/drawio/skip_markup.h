#pragma once

// Markup that the page scanner passes over, read byte by byte: tags inside a
// page, comments, CDATA sections and processing instructions. Nothing of a
// tag's form is checked here beyond what finding its end needs.

#include <cstdint>
#include <span>
#include <vector>

#include "drawio/byte_source.h"
#include "drawio/element_key.h"

namespace pagecast::drawio {

enum class Status { kOk, kBad, kStopped };

// The open elements below a direct child of an mxfile element, and that
// child itself, innermost last.
using OpenElements = std::vector<uint64_t>;

inline constexpr ByteSet kEndTagStop = [] {
  ByteSet stop{};
  stop['>'] = true;
  return stop;
}();

// The name of a start tag in skipped markup ends at whitespace or ">".
inline constexpr ByteSet kNameStop = [] {
  ByteSet stop{};
  stop[' '] = stop['\t'] = stop['\n'] = stop['\r'] = stop['>'] = true;
  return stop;
}();

// Reads a closing tag from just after its "</" to its ">" into `name`,
// anything with Add(unsigned char). Whitespace in it is ignored; the other
// bytes are its name.
template <class Name>
Status ReadEndTag(ByteSource& src, Name& name) {
  const int c = src.TakeRun(kEndTagStop, [&](std::span<const char> run) {
    for (char b : run) {
      if (!IsXmlSpace(static_cast<unsigned char>(b))) {
        name.Add(static_cast<unsigned char>(b));
      }
    }
  });
  return c < 0 ? Status::kStopped : Status::kOk;
}

// Skips a construct that begins with "<!" or "<?" after the first element:
// a CDATA section, a comment or a processing instruction; any other "<!" is
// kBad. `b1` is "!" or "?", and `b2` the byte after it, or -1 when the input
// stopped there.
Status SkipConstruct(ByteSource& src, int b1, int b2);

// Passes over the content of the open elements `open`, from just after the
// ">" of the innermost one's start tag, up to and including the closing
// tag of the outermost: every start tag that is not self-closing opens an
// element, and a closing tag closes the innermost one when it bears its
// name and is content otherwise. Byte by byte; SkipContentBlocks does the
// same a block at a time.
Status SkipContentBytes(ByteSource& src, OpenElements& open);

}  // namespace pagecast::drawio
