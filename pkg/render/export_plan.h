#pragma once

// Where each export goes, by draw.io's rules: a diagram file goes to
// --output, or into it when it is a folder, or beside the file without
// one; a folder (what the launcher's batch mode hands over) has each of its
// files, dot files aside, exported to --output (which must then be a
// folder) or beside itself, named for the file without its extension and
// the format ("page-3.png" for "page-3.drawio").

#include <string>
#include <vector>

#include "drawio/error.h"
#include "render/export_args.h"
#include "render/renderer.h"

namespace pagecast::render {

struct FileJobs {
  std::string file;
  std::vector<PageJob> jobs;
};

// The exports `args` asks for, page --page-index of each file.
drawio::Result<std::vector<FileJobs>> PlanExports(const ExportArgs& args);

}  // namespace pagecast::render
