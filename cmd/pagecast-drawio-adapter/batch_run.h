#pragma once

// Batch mode's run: all the asked-for pages of one file (that the cache
// does not hold) in one draw.io start, through one-page copies in a private
// folder, each result put at its output path and checked as a single run's
// output is.

#include "cmd/pagecast-drawio-adapter/arguments.h"
#include "cmd/pagecast-drawio-adapter/batch.h"
#include "cmd/pagecast-drawio-adapter/launch.h"

namespace pagecast::adapter {

// Runs `batch` with the draw.io arguments `common` and ends the launcher's
// work: the status to exit with (see Finish). With the cache on, the pages
// it holds are written from it and only the others go to draw.io; a file
// whose pages all hit starts nothing.
int RunBatch(BatchRequest batch, const std::vector<std::string>& common,
             Launch& launch);

}  // namespace pagecast::adapter
