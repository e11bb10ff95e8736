#pragma once

// The export plan as a ninja manifest: one build edge per page, from the
// diagram file to the page's output, whose command is the planned draw.io
// command quoted for /bin/sh; a pool that bounds how many draw.io runs go
// at once; an edge that fails with pagecast's message for each input that
// could not be planned, so that the rest still builds; and a generator edge
// that plans again when a diagram file or a scanned folder changes.
//
// The generator's inputs are each the output of a phony edge without
// inputs: ninja takes such a file, when it is missing, for one that changed
// instead of stopping at it, so a deleted or renamed diagram makes it plan
// again. (A depfile would do the same, but ninja's depfile syntax cannot
// hold every file name: a quote, "|", ";" or "&" ends a name or keeps the
// backslash before it. And with "deps = gcc" the first build after a plan
// by hand plans again, since ninja has no record of the depfile yet.)

#include <string>
#include <vector>

#include "drawio/error.h"
#include "drawio/plan.h"

namespace pagecast::plan {

// An input that could not be planned, and why.
struct Unplanned {
  std::string path;
  drawio::Error err;
};

struct ManifestSettings {
  // The command line that writes the manifest again, run by the generator
  // edge: the program's path, then its arguments.
  std::vector<std::string> planArgv;
  std::string manifest = "build.ninja";  // the file the generator writes
  unsigned jobs = 1;                     // the pool's depth
  // The files and folders the planner read: when one changes, ninja plans
  // again before it builds.
  std::vector<std::string> planInputs;
  // Files the planner writes beside the manifest (the link page): outputs
  // of the generator edge, written again when they are gone.
  std::vector<std::string> planOutputs;
  // The inputs that could not be planned: one failing edge each.
  std::vector<Unplanned> unplanned;
  // With -X: the edges run the application itself, and ninja runs inside
  // one xvfb-run for all of them.
  bool xvfb = false;
  // One edge per diagram file, whose command is the launcher or
  // pagecast-render in batch mode: one start for all the file's pages.
  bool batch = false;
  // The launcher to use for that when the application is neither of them;
  // the application is then named to it in PAGECAST_DRAWIO.
  std::string launcher;
};

// `path` written for a ninja build line, or false when ninja cannot hold it
// (a newline, a carriage return or a NUL byte).
bool NinjaPath(const std::string& path, std::string& out);

// The shell command of entry `i` of `plan`, as the edge runs it.
std::string EdgeCommand(const drawio::Plan& plan, size_t i, bool xvfb);

// The command of the one edge of `group`, entries of one file: the
// launcher (or pagecast-render, when it is the application) in batch mode
// with each page's position and output path.
std::string BatchCommand(const drawio::Plan& plan,
                         const std::vector<size_t>& group, bool xvfb,
                         const std::string& launcher);

// Writes the manifest of the plan's entries `entries` to `out`. A page
// whose paths or command ninja cannot hold becomes a failing edge of its
// file with an error that names it. The error that comes back says that the
// generator edge could not be written.
drawio::Error WriteManifest(const drawio::Plan& plan,
                            const std::vector<size_t>& entries,
                            const ManifestSettings& settings, std::string& out);

// The default pool depth: one run per CPU this process may use (its
// affinity and its cgroup's limit, cli::ParallelJobs), as far as the
// available memory allows about 1 GiB for each Electron process tree; at
// least 1.
unsigned DefaultJobs();

}  // namespace pagecast::plan
