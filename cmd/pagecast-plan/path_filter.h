#pragma once

// pagecast-plan's --include and --exclude: which entries of a scanned
// folder are planned. Real folders hold README files, pictures, .git/ and
// editor backups, which pagecast reads as diagrams like every other file.

#include <string>
#include <vector>

namespace pagecast::plan {

// fnmatch(3) patterns, without flags, matched against an entry's path below
// the folder named on the command line ("sub/a.drawio"): "*" matches any
// bytes, "/" included.
struct PathFilter {
  std::vector<std::string> include;  // a file is planned when one matches
  std::vector<std::string> exclude;  // a file or folder that matches is not

  bool Empty() const { return include.empty() && exclude.empty(); }

  // Whether the entry is planned, or for a folder, entered. A folder is
  // entered unless it is excluded, whatever the includes say, so that
  // "--include '*.drawio'" finds the files of sub-folders too.
  bool Plans(const std::string& relPath, bool isDir) const;
};

}  // namespace pagecast::plan
