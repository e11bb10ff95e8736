#pragma once

// What a failure of pagecast-render means for its exit status: a page that
// could not be rendered (1), a bad command line (2), a time limit (124), or a
// missing browser or web application (125). Errors without a status of
// their own count as a page that could not be rendered.

#include <string>

#include "drawio/error.h"

namespace pagecast::render {

inline constexpr int kPageFailed = 1;
inline constexpr int kBadUsage = 2;
inline constexpr int kTimedOut = 124;
inline constexpr int kNotInstalled = 125;

struct StatusErr {
  int status = kPageFailed;
  std::string text;
  std::string Error() const { return text; }
};
drawio::Error StatusError(int status, std::string text);

// The exit status `err` calls for: its own, 124 for a time limit that passed
// in the browser, else 1. 0 for no error.
int StatusOf(const drawio::Error& err);

}  // namespace pagecast::render
