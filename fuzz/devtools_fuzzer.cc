// What comes over the DevTools pipe, as the browser library reads it: the
// bytes, cut into reads of varying sizes, go through the frame reader, and
// every frame through the message classification. Neither may crash or
// throw, the frames must be the same however the reads were cut, and each
// message must be one consistent kind.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "browser/devtools_message.h"
#include "browser/frame_reader.h"

namespace {

using pagecast::browser::DevToolsMessage;
using pagecast::browser::FrameReader;

[[noreturn]] void Fail(const char* what) {
  __builtin_printf("property broken: %s\n", what);
  std::abort();
}

// A bound small enough for the fuzzer to cross it.
constexpr size_t kBound = 4096;

struct Framed {
  std::vector<std::string> frames;
  bool failed = false;
};

// Feeds `data` in reads whose sizes come from `cuts`, cycling; 0 takes the
// whole rest at once.
Framed Frame(std::string_view data, std::string_view cuts) {
  FrameReader reader(kBound);
  Framed out;
  size_t turn = 0;
  while (!data.empty() && !out.failed) {
    size_t n = data.size();
    if (!cuts.empty()) {
      n = static_cast<unsigned char>(cuts[turn++ % cuts.size()]) + 1U;
      n = n < data.size() ? n : data.size();
    }
    out.failed = static_cast<bool>(reader.Feed(data.substr(0, n), out.frames));
    data.remove_prefix(n);
    if (!out.failed && reader.Pending() > kBound) {
      Fail("more than the bound held back");
    }
  }
  return out;
}

void Classify(const std::string& frame) {
  auto msg = pagecast::browser::ParseDevToolsMessage(frame);
  if (msg.err) {
    if (msg.err.Text().empty()) {
      Fail("an error without a text");
    }
    return;
  }
  const DevToolsMessage& m = msg.value;
  switch (m.kind) {
    case DevToolsMessage::Kind::kReply:
      if (!m.method.empty()) {
        Fail("a reply with a method");
      }
      if (m.failed == m.error.empty()) {
        Fail("a failed reply without a text, or a text without a failure");
      }
      if (!m.failed && m.payload.is_discarded()) {
        Fail("a reply without a result");
      }
      break;
    case DevToolsMessage::Kind::kEvent:
      if (!m.payload.is_object()) {
        Fail("an event whose params are not an object");
      }
      break;
    case DevToolsMessage::Kind::kOther:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  // The first bytes up to a 0x01 say how the reads are cut.
  const size_t split = all.find('\x01');
  const std::string_view cuts = split == std::string_view::npos
                                    ? std::string_view()
                                    : all.substr(0, split);
  const std::string_view bytes =
      split == std::string_view::npos ? all : all.substr(split + 1);

  const Framed whole = Frame(bytes, {});
  const Framed cut = Frame(bytes, cuts);
  if (whole.failed != cut.failed || whole.frames != cut.frames) {
    Fail("the frames depend on how the reads were cut");
  }
  size_t used = 0;
  for (const std::string& frame : whole.frames) {
    if (frame.find('\0') != std::string::npos) {
      Fail("a NUL inside a frame");
    }
    if (frame.size() > kBound) {
      Fail("a frame over the bound");
    }
    if (bytes.substr(used, frame.size()) != frame) {
      Fail("a frame that is not the next bytes");
    }
    used += frame.size() + 1;
    Classify(frame);
  }
  return 0;
}
