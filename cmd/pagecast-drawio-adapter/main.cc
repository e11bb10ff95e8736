// pagecast-drawio-adapter: one draw.io export run made dependable, for
// pagecast -A and for build tools. See docs/pagecast-drawio-adapter.1.
//
// This file reads the command line and sets up what the runs share; the
// run itself is page_run.h's or, with --batch, batch_run.h's.

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "cache/session.h"
#include "cli/report.h"
#include "cli/version.h"
#include "cmd/pagecast-drawio-adapter/arguments.h"
#include "cmd/pagecast-drawio-adapter/batch.h"
#include "cmd/pagecast-drawio-adapter/batch_run.h"
#include "cmd/pagecast-drawio-adapter/drawio_identity.h"
#include "cmd/pagecast-drawio-adapter/launch.h"
#include "cmd/pagecast-drawio-adapter/message.h"
#include "cmd/pagecast-drawio-adapter/outcome.h"
#include "cmd/pagecast-drawio-adapter/page_base.h"
#include "cmd/pagecast-drawio-adapter/page_run.h"

namespace pagecast::adapter {
namespace {

constexpr const char* kUsage =
    "Usage: pagecast-drawio-adapter DRAWIO-ARGUMENT...\n"
    "       pagecast-drawio-adapter --batch FILE [POSITION OUTPUT]... -- "
    "[DRAWIO-ARGUMENT]...\n"
    "       pagecast-drawio-adapter --cache-stats | --cache-clear\n"
    "       pagecast-drawio-adapter --help | --version\n"
    "\n"
    "Runs the draw.io desktop application once with the given arguments and\n"
    "makes the run dependable for pagecast -A and build tools:\n"
    "  - the value of --page-index, counted from 0, is passed as the release\n"
    "    in use counts it (from 1 since 27.0.2);\n"
    "  - after a zero exit the --output file must have been written by this\n"
    "    run and must not be empty;\n"
    "  - the run has a time limit, and its whole process tree ends with it;\n"
    "  - it gets a profile folder of its own (not with --enable-plugins);\n"
    "  - as root, --no-sandbox is added;\n"
    "  - INT, TERM and HUP reach every process of the run.\n"
    "With --batch, one run exports the given pages of FILE (positions from\n"
    "0) to their OUTPUT paths, through one-page copies of them.\n"
    "With PAGECAST_CACHE_DIR set, an export whose key (the release, the\n"
    "options and the page's content) was rendered before is copied from\n"
    "the cache without starting draw.io; --cache-stats prints its counts,\n"
    "--cache-clear empties it.\n"
    "\n"
    "Environment:\n"
    "  PAGECAST_DRAWIO=PROGRAM        the application (default: drawio on "
    "PATH)\n"
    "  PAGECAST_DRAWIO_PAGE_BASE=0|1  how the release counts pages, instead\n"
    "                                 of finding out\n"
    "  PAGECAST_DRAWIO_TIMEOUT=SECS   time limit of a run (default 300, 0: "
    "none)\n"
    "  PAGECAST_DRAWIO_LOG=FILE       append a record of every run to FILE\n"
    "  PAGECAST_CACHE_DIR=DIR         keep and reuse exports in DIR\n"
    "  PAGECAST_CACHE=off             do not use the cache even then\n"
    "  PAGECAST_CACHE_MAX_SIZE=SIZE   bound of DIR (default 1G; K, M, G)\n"
    "  PAGECAST_CACHE_SHARED=1        use DIR even when others may write it\n"
    "\n"
    "Exit status: draw.io's own; 1 when no output was written; 124 when the\n"
    "time limit passed; 125 for the adapter's own failures; 126 or 127 when\n"
    "draw.io cannot be started. A run ended by a signal ends the adapter by\n"
    "the same signal.\n";

int Main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    return cli::WriteAll(STDOUT_FILENO, kUsage) == 0 ? 0 : 1;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    const std::string line =
        std::string(kName) + " (" + kAppName + ") " + kVersion + "\n";
    return cli::WriteAll(STDOUT_FILENO, line) == 0 ? 0 : 1;
  }
  if (auto code = cache::AnswerCacheOption(
          std::vector<std::string>(argv + 1, argv + argc), Say)) {
    return *code;
  }
  // Termination requests wait until a run is there to take them, and the
  // launcher's own clean-up always happens.
  sigset_t requests;
  sigemptyset(&requests);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&requests, sig);
  }
  sigprocmask(SIG_BLOCK, &requests, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Launch launch;
  auto settings = ReadSettings();
  if (settings.err) {
    Say(settings.err.Text());
    return kOwnFailure;
  }
  launch.settings = std::move(settings.value);
  launch.program = drawio::LookupProgram(launch.settings.app);
  if (launch.program.Err) {
    Say(launch.program.Err.Text());
    return kNotFound;
  }
  if (access(launch.program.Path.c_str(), X_OK) != 0) {
    const int e = errno;
    Say(launch.program.Path + ": " + drawio::ErrnoText(e));
    return e == ENOENT || e == ENOTDIR ? kNotFound : kCannotRun;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::vector<std::string> given = args;  // as the cache keys them
  std::optional<BatchRequest> batch;
  if (!args.empty() && args[0] == "--batch") {
    std::string error;
    batch = ReadBatchArgs(args, error);
    if (!batch) {
      Say(error);
      return kOwnFailure;
    }
    args = batch->common;
  }
  DrawioArgs d = ReadDrawioArgs(std::move(args));
  launch.root = geteuid() == 0;
  if (launch.root && !d.noSandbox) {
    d.args.emplace_back("--no-sandbox");  // Electron refuses root otherwise
  }

  // The private profile, made when the first run needs it: a page the
  // cache holds needs none.
  auto makeProfile = [&]() -> bool {
    if (!d.enablePlugins && launch.profile.Path().empty()) {
      auto made = PrivateProfile::Make();
      if (made.err) {
        Say("cannot make a profile folder: " + made.err.Text());
        return false;
      }
      launch.profile = std::move(made.value);
    }
    launch.env = RunEnvironment(launch.profile.Path());
    return true;
  };

  // The cache, when the environment turns it on, knows draw.io by its
  // release, asked for once per program file, and its files' hashes.
  int interrupted = 0;
  launch.cache = cache::Session::Open(
      [&](cache::Store& store) {
        return DrawioIdentity(
            launch.program.Path,
            [&]() -> drawio::Result<std::string> {
              if (!makeProfile()) {
                return {{}, drawio::TextError("no profile folder")};
              }
              auto release = FindDrawioRelease(launch, interrupted);
              if (interrupted != 0) {
                return {{}, drawio::TextError("interrupted")};
              }
              return {release.err ? "" : release.value.version, {}};
            },
            store);
      },
      Say);
  if (interrupted != 0) {
    return Finish(launch.profile, interrupted, 0);  // asked to stop
  }
  std::optional<cache::PageJob> job;
  if (!batch && launch.cache) {
    job = launch.cache->ForPage(given);
    if (job && launch.cache->GetStore().Fetch(job->key, job->output)) {
      return Finish(launch.profile, 0, 0);  // from the cache: no start
    }
  }
  if (!makeProfile()) {
    return kOwnFailure;
  }

  if (batch) {
    return RunBatch(std::move(*batch), d.args, launch);
  }
  return RunPage(std::move(d), job, launch);
}

}  // namespace
}  // namespace pagecast::adapter

int main(int argc, char** argv) {
  return pagecast::adapter::Main(argc, argv);
}
