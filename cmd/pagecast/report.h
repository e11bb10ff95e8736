#pragma once

// Writing to the standard streams, and the error report that pagecast and
// pagecast-plan end with.

#include <string_view>

#include "drawio/error.h"

namespace pagecast::cli {

// Writes all of `text` to `fd`, and returns the error number of a failed
// write, else 0. A closed pipe is such a failure, not the end of the tool:
// SIGPIPE is held back while writing and a SIGPIPE that the write raised
// is taken off again, so that the programs the tool starts see that signal
// as they would have.
int WriteAll(int fd, std::string_view text);

// Writes the report to standard error: "Error: " and then the text of every
// error of `err`, one per line. The text goes out in pieces, so that a
// report of many thousands of lines is never held whole.
void WriteReport(const drawio::Error& err);

}  // namespace pagecast::cli
