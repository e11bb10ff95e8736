#pragma once

// One draw.io run as the caller gave it, made dependable: the page position
// passed as the release counts it, and the output written to a fresh name
// beside it that becomes the output only after a good run, so that a file
// left by an earlier run never passes for this one's and a broken run never
// leaves half a file.

#include <optional>
#include <string>

#include "cache/session.h"
#include "cmd/pagecast-drawio-adapter/arguments.h"
#include "cmd/pagecast-drawio-adapter/launch.h"

namespace pagecast::adapter {

// Runs draw.io with `d` and ends the launcher's work: the status to exit
// with (see Finish). With `job`, the export's key in the cache that missed,
// a good run's output is kept under it.
int RunPage(DrawioArgs d, const std::optional<cache::PageJob>& job,
            Launch& launch);

// A name beside `output` for draw.io to write to; it keeps the output's
// extension, which draw.io may look at.
std::string TemporaryBeside(const std::string& output);

}  // namespace pagecast::adapter
