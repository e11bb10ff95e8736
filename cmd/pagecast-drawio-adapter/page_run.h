#pragma once

// One draw.io run as the caller gave it, made dependable: the page position
// passed as the release counts it, and the output written to a fresh name
// beside it that becomes the output only after a good run, so that a file
// left by an earlier run never passes for this one's and a broken run never
// leaves half a file.

#include <string>
#include <vector>

#include "cmd/pagecast-drawio-adapter/arguments.h"
#include "cmd/pagecast-drawio-adapter/launch.h"

namespace pagecast::adapter {

// Runs draw.io with `d` and ends the launcher's work: the status to exit
// with (see Finish). With the cache on, `given` (the arguments as the
// caller gave them) is looked up first: a hit writes the output and starts
// nothing, and a good run's output is kept.
int RunPage(DrawioArgs d, const std::vector<std::string>& given,
            Launch& launch);

// A name beside `output` for draw.io to write to; it keeps the output's
// extension, which draw.io may look at.
std::string TemporaryBeside(const std::string& output);

}  // namespace pagecast::adapter
