#pragma once

// The export plan as a ninja manifest: one build edge per page, from the
// diagram file to the page's output, whose command is the planned draw.io
// command quoted for /bin/sh; a pool that bounds how many draw.io runs go
// at once; and a generator edge that plans again when a diagram file or a
// scanned folder changes.

#include <string>
#include <vector>

#include "drawio/error.h"
#include "drawio/plan.h"

namespace pagecast::plan {

struct ManifestSettings {
  // The command line that made the plan, to be run again by the generator
  // edge: the program's path, then its arguments.
  std::vector<std::string> planArgv;
  std::string manifest = "build.ninja";  // the file the generator writes
  unsigned jobs = 1;                     // the pool's depth
  // The files and folders the planner read: when one changes, ninja plans
  // again before it builds.
  std::vector<std::string> planInputs;
  // With -X: the edges run the application itself, and ninja runs inside
  // one xvfb-run for all of them.
  bool xvfb = false;
  // One edge per diagram file, whose command is the launcher in batch mode:
  // one draw.io start for all the file's pages.
  bool batch = false;
  // The launcher to use for that when the application is not the launcher
  // itself; the application is then named to it in PAGECAST_DRAWIO.
  std::string launcher;
};

// `path` written for a ninja build line, or false when ninja cannot hold it
// (a newline, a carriage return or a NUL byte).
bool NinjaPath(const std::string& path, std::string& out);

// The shell command of entry `i` of `plan`, as the edge runs it.
std::string EdgeCommand(const drawio::Plan& plan, size_t i, bool xvfb);

// The command of the one edge of `group`, entries of one file: the
// launcher in batch mode with each page's position and output path.
std::string BatchCommand(const drawio::Plan& plan,
                         const std::vector<size_t>& group, bool xvfb,
                         const std::string& launcher);

// Writes the manifest of the plan's entries `entries` to `out`. A page
// whose paths or command ninja cannot hold is left out with an error that
// names it; the errors come back joined.
drawio::Error WriteManifest(const drawio::Plan& plan,
                            const std::vector<size_t>& entries,
                            const ManifestSettings& settings, std::string& out);

// The default pool depth: one run per processor, as far as memory allows
// about 1 GiB for each Electron process tree; at least 1.
unsigned DefaultJobs();

}  // namespace pagecast::plan
