/*
 * Matches an entry's path against the filter's patterns, testing exclusion before inclusion, so a
 * path that both lists match is left out.
 */
#include "cmd/pagecast-plan/path_filter.h"

#include <fnmatch.h>

#include <algorithm>

namespace pagecast::plan {

namespace {

bool AnyMatches(const std::vector<std::string>& patterns,
                const std::string& path) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) {
                       // With flags 0 a leading dot is nothing special: "*" matches ".git" too.
                       return fnmatch(p.c_str(), path.c_str(), 0) == 0;
                     });
}

}  // namespace

bool PathFilter::Plans(const std::string& relPath, bool isDir) const {
  if (AnyMatches(exclude, relPath)) {
    return false;
  }
  return isDir || include.empty() || AnyMatches(include, relPath);
}

}  // namespace pagecast::plan
