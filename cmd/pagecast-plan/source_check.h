#pragma once

// pagecast-plan --check: whether each planned output is current. Every
// output pagecast-render writes records the source key of its page
// (render/source_stamp.h); the check reads that key back and compares it
// with the key of the page as the diagram is now. It reads files only:
// no browser, no draw.io, and neither paths nor modification times enter
// the keys, so a fresh clone checks as the tree it was cloned from.

#include <string>
#include <vector>

#include "drawio/plan.h"

namespace pagecast::plan {

// An output that is not current.
struct Finding {
  drawio::PlannedPage page;
  std::string state;   // "missing", "stale", "unknown" or "unreadable"
  std::string detail;  // why, for unknown and unreadable; else empty
};

// The outputs of entries `entries` of `plan` that are missing, stale
// (recorded from another content or other options), of unknown origin
// (recording no key: pagecast-render did not write them) or that cannot
// be checked (a diagram that does not read), in plan order. An XML
// export records nothing and is only checked to be there.
std::vector<Finding> CheckOutputs(const drawio::Plan& plan,
                                  const std::vector<size_t>& entries);

// Appends `f` as one line: `FILE: page N "NAME": STATE: OUTPUT`, with the
// detail after it in parentheses, or with `jsonl` as a JSON object
// {"input":..,"page":N,"name":..,"output":..,"state":..} with "detail"
// when there is one.
void AppendFinding(std::string& out, const Finding& f, bool jsonl);

}  // namespace pagecast::plan
