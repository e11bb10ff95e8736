/*
 * Walks element content with a stack of name keys, so finding where an element ends needs no
 * parsed tree. SkipContentBytes searches for the next "<", lets the byte after it choose between
 * ReadEndTag, SkipConstruct and SkipStartTag, and pushes or pops `open` by the result. The helpers
 * take over after the bytes already read, so those are handed on as arguments. A status other than
 * kOk ends the walk at once, with `open` as it stood.
 */
#include "drawio/skip_markup.h"

#include <string_view>

namespace pagecast::drawio {

namespace {

// Reads a start tag in skipped markup from just after its first byte `b1`
// to its ">": the element's name into `key`, the rest passed over.
Status SkipStartTag(ByteSource& src, int b1, ElementKey& key,
                    bool& selfClosing) {
  if (b1 == '>') {
    return Status::kBad;  // "<>"
  }
  // `last` trails the stop byte by one: "<a/>" stops at ">" with `last` at "/", so it is
  // self-closing, while "<a>" ends with `last` at "a".
  int last = b1;
  int stop = b1;
  if (!IsXmlSpace(b1)) {
    key.Add(static_cast<unsigned char>(b1));
    stop = src.TakeRun(kNameStop, [&](std::span<const char> run) {
      key.Add(run);
      last = static_cast<unsigned char>(run.back());
    });
  }
  if (stop < 0) {
    return Status::kStopped;
  }
  if (stop == '>') {
    selfClosing = last == '/';
    return Status::kOk;
  }
  return src.SkipTag(last, selfClosing) ? Status::kOk : Status::kStopped;
}

}  // namespace

Status SkipConstruct(ByteSource& src, int b1, int b2) {
  if (b1 == '?') {
    if (b2 < 0) {
      return Status::kStopped;
    }
    return src.SkipPastRun('?', 1, b2 == '?' ? 1 : 0) ? Status::kOk
                                                      : Status::kStopped;
  }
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

Status SkipContentBytes(ByteSource& src, OpenElements& open) {
  while (!open.empty()) {
    if (!src.SkipPast('<')) {
      return Status::kStopped;
    }
    const int b1 = src.Get();
    if (b1 < 0) {
      return Status::kStopped;
    }
    Status st = Status::kOk;
    if (b1 == '/') {
      ElementKey name;
      st = ReadEndTag(src, name);
      // With a and b open, "</a>" changes nothing, and "</b>" leaves only a.
      if (st == Status::kOk && name.Value() == open.back()) {
        open.pop_back();
      }
    } else if (b1 == '!' || b1 == '?') {
      st = SkipConstruct(src, b1, src.Get());
    } else {
      ElementKey key;
      bool selfClosing = false;
      st = SkipStartTag(src, b1, key, selfClosing);
      if (st == Status::kOk && !selfClosing) {
        open.push_back(key.Value());
      }
    }
    if (st != Status::kOk) {
      return st;
    }
  }
  return Status::kOk;
}

}  // namespace pagecast::drawio
