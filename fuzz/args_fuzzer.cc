// The command-line reader on arbitrary argument vectors (the input split at
// NUL bytes). Every vector is one of three outcomes: a bad command line with
// its message, or the inputs, with or without a help or version request; the
// inputs are always the tail of the vector.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/options.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  __builtin_printf("property broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  if (size > 0) {
    args.push_back(cur);
  }
  pagecast::drawio::Options opts;
  pagecast::cli::Flags flags;
  const pagecast::cli::ParsedArgs r =
      pagecast::cli::ParseArgs(args, opts, flags);
  if (r.bad) {
    if (r.message.empty()) {
      Fail("a bad command line needs a message");
    }
    // The message shows typed text as typed, so a line break in it can only
    // come from one that was typed.
    for (const char brk : {'\n', '\r'}) {
      if (r.message.find(brk) != std::string::npos &&
          std::none_of(args.begin(), args.end(), [&](const std::string& a) {
            return a.find(brk) != std::string::npos;
          })) {
        Fail("a line break in the message that nobody typed");
      }
    }
    if (!r.inputs.empty()) {
      Fail("inputs beside a bad command line");
    }
    return 0;
  }
  if (r.inputs.size() > args.size() ||
      !std::equal(r.inputs.begin(), r.inputs.end(),
                  args.end() - static_cast<long>(r.inputs.size()))) {
    Fail("the inputs are not the unchanged tail of the arguments");
  }
  const std::string f = opts.Format.String();
  if (!f.empty() && f != "pdf" && f != "png" && f != "jpg" && f != "svg" &&
      f != "vsdx" && f != "xml") {
    Fail("an unsupported format was stored");
  }
  return 0;
}
