#pragma once

// Export planning: one draw.io run per page of every diagram file named or
// found in a named folder, then the whole plan run in sequence.

#include <string>
#include <vector>

#include "drawio/error.h"
#include "drawio/file_system.h"
#include "drawio/options.h"
#include "drawio/pages.h"
#include "drawio/plan.h"

namespace pagecast::drawio {

// A page that was not planned, with where it stands in its file and its
// name, for a caller that reports them by page; its text is the message
// pagecast reports.
struct PageErr {
  size_t index = 0;
  std::string name;
  std::string text;
  std::string Error() const { return text; }
};

// The status query of a path, links followed.
using StatFunc = std::function<Result<FileStatus>(const std::string& path)>;

// Plans and runs exports with the settings of one Options value, which the
// caller owns and keeps alive. Copies share the same Options. Each hook
// stands for one file-system operation, so that tests can put their own in
// its place.
struct Exporter {
  const Options* opts = nullptr;
  OpenFileFunc openFile;
  ReadDirFunc readDir;
  StatFunc statPath;

  // Plans every input, then runs the whole plan. Returns every failure
  // joined: the planning errors in input order, then the runs'.
  Error Export(const std::vector<std::string>& fileOrDir) const;

  // Plans every input in order: a folder's entries in listing order, its
  // sub-folders too with Recursive (except the output folder itself, which
  // a recursive scan never enters), any other input as a diagram file.
  // Returns the plan beside the joined planning errors.
  Result<Plan> PlanAll(const std::vector<std::string>& fileOrDir) const;

  // Plans one folder. `args` is the common draw.io argument list and
  // `subDir` the names leading from the named folder down to `dirPath`,
  // which are mirrored under the output folder. Returns the commands of the
  // good files beside the joined errors of the bad ones.
  Result<Plan> ExportDir(const std::string& dirPath, const SharedArgs& args,
                         const std::vector<std::string>& subDir) const;

  // Plans one diagram file: one command per page. A page whose output file
  // would lie outside the output folder is refused with an error naming the
  // page and the path; the file's other pages are planned as usual.
  Result<Plan> ExportFile(const std::string& filePath, const SharedArgs& args,
                          const std::vector<std::string>& subDir) const;

 private:
  struct Walk;
  // ExportDir and ExportFile, appending to one plan as they go.
  Error planDir(const Walk& walk, const std::string& dirPath,
                const std::vector<std::string>& subDir, Plan& plan) const;
  Error planFile(const Walk& walk, const std::string& filePath,
                 const std::vector<std::string>& subDir, Plan& plan) const;
};

// An exporter over `opts`, with the operating system's file access standing
// in for each hook that `opts` leaves empty, and for the status query.
Exporter NewWithOptions(const Options& opts);

}  // namespace pagecast::drawio
