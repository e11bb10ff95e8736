#pragma once

// The error kinds of the browser library that callers tell apart: a time
// limit that passed, and a browser (or tab) that went away. Any other
// failure is a plain text error.

#include <string>

#include "drawio/error.h"

namespace pagecast::browser {

struct BrowserErr {
  enum class Kind { kTimeout, kGone };
  Kind kind;
  std::string text;
  std::string Error() const { return text; }
};

drawio::Error TimeoutError(std::string text);
drawio::Error GoneError(std::string text);

// `err` with "<prefix>: " before its text, of the same kind.
drawio::Error Prefixed(const drawio::Error& err, const std::string& prefix);

}  // namespace pagecast::browser
