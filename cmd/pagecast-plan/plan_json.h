#pragma once

// The export plan as JSON Lines: one object per planned command, in plan
// order. Page names and paths are bytes, not always UTF-8, so every text
// value follows one rule that keeps each byte:
//
//   - bytes that are valid UTF-8 are a JSON string: "a-Page 1.png";
//   - any other bytes are an object with their base64 (RFC 4648, padded):
//     {"base64":"YS3/LnBuZw=="}.

#include <string>
#include <string_view>

#include "drawio/error.h"
#include "drawio/execution.h"
#include "drawio/plan.h"

namespace pagecast::plan {

bool IsUtf8(std::string_view bytes);

// Appends `bytes` as a JSON value by the rule above.
void AppendJsonText(std::string& out, std::string_view bytes);

// Appends one line: {"input":..,"page":N,"name":..,"output":..,
// "program":..,"argv":[..]}; "program" is what runs (the path the lookup
// found, or the name as given when it found none) and "argv" the whole
// argument vector, argv[0] included. When the lookup found no program,
// "error" holds the message that running the command would report.
// With `batch` (not negative), "batch" holds the command's batch group:
// the commands of one group are exported by one draw.io start.
void AppendPlanLine(std::string& out, const drawio::PlannedPage& page,
                    const drawio::Command& command, long batch = -1);

// Appends the error records of an input that could not be planned, one
// line per failure of `err`: {"input":..,"error":..}, with "page" and
// "name" when the failure is one page's. "input" is the file or folder that
// failed, as the walk named it; "error" is pagecast's message, the line its
// report gives for the failure. An error record has no "output".
void AppendErrorLines(std::string& out, const std::string& input,
                      const drawio::Error& err);

}  // namespace pagecast::plan
