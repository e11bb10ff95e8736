#pragma once

// The record of one run that PAGECAST_DRAWIO_LOG collects: a header line
// with the time, then the argument vector, the duration, the outcome and
// what draw.io printed, each line marked with what it holds:
//
//   == 2026-12-23T19:40:01.123Z pid 4242
//   argv: '/opt/drawio/drawio' '--export' 'a b.drawio' ...
//   took: 1.482 s
//   outcome: exit status 0
//   stderr: [12:0101/120000.000:ERROR:bus.cc(407)] Failed to connect ...
//
// Arguments are quoted for a POSIX shell, so a record can be pasted to
// repeat the run. A record is appended with a single write under a lock, so
// concurrent runs never interleave their lines.

#include <string>
#include <vector>

#include "drawio/error.h"

namespace pagecast::adapter {

struct RunRecord {
  std::vector<std::string> argv;
  double seconds = 0;
  std::string outcome;
  std::string out;  // standard output, as kept
  std::string err;  // standard error, as kept
  size_t outDropped = 0;
  size_t errDropped = 0;
};

std::string FormatRecord(const RunRecord& record);

drawio::Error AppendRecord(const std::string& file, const RunRecord& record);

}  // namespace pagecast::adapter
