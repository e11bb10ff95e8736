/*
 * Reads a batch command line from left to right: the file, position and output pairs up to the
 * first "--", then the common arguments, copied unchanged. The first mistake sets `error` and ends
 * the reading with no request.
 */
#include "cli/batch_args.h"

#include <charconv>

namespace pagecast::cli {
namespace {

bool ReadPosition(const std::string& text, size_t& n) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, n);
  // The whole text must be digits: "12a" stops before the end, "-1" matches nothing, and a number
  // too large for size_t sets ec.
  return !text.empty() && ec == std::errc() && ptr == end;
}

}  // namespace

std::optional<BatchRequest> ReadBatchArgs(const std::vector<std::string>& args,
                                          std::string& error) {
  if (args.size() < 2 || args[0] != "--batch") {
    error = "usage: --batch FILE [POSITION OUTPUT]... -- [ARGUMENT]...";
    return std::nullopt;
  }
  BatchRequest r;
  r.file = args[1];
  size_t i = 2;
  for (; i < args.size() && args[i] != "--"; i += 2) {
    BatchPage page;
    if (!ReadPosition(args[i], page.position)) {
      error = "--batch: want a page position and an output path, not \"" +
              args[i] + "\"";
      return std::nullopt;
    }
    if (i + 1 >= args.size() || args[i + 1] == "--" || args[i + 1].empty()) {
      error = "--batch: position " + args[i] + " has no output path";
      return std::nullopt;
    }
    page.output = args[i + 1];
    r.pages.push_back(std::move(page));
  }
  // Each pair was checked to be complete, so steps of two never pass the end; stopping exactly
  // there means no "--" was found.
  if (i == args.size()) {
    error = "--batch: the arguments for every page must follow \"--\"";
    return std::nullopt;
  }
  r.common.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                  args.end());
  for (const std::string& a : r.common) {
    for (const char* own :
         {"--export", "-x", "--output", "-o", "--page-index", "-p"}) {
      // The added "=" catches "--output=x" but lets "--outputs" through.
      if (a == own || a.rfind(std::string(own) + "=", 0) == 0) {
        error = "--batch: " + a + " is the batch's own to set";
        return std::nullopt;
      }
    }
  }
  return r;
}

}  // namespace pagecast::cli
