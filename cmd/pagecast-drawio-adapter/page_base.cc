/*
 * Settles whether pages are counted from 1. An explicit setting wins outright; otherwise
 * FindDrawioRelease gives FindRelease a callback that runs the program, and the version text that
 * comes back is parsed and compared. A signal or an unknown version becomes an exit status
 * instead, so a caller must look at `exit` before it uses `fromOne`.
 */
#include "cmd/pagecast-drawio-adapter/page_base.h"

#include <sys/wait.h>

#include <string>

#include "cmd/pagecast-drawio-adapter/message.h"
#include "cmd/pagecast-drawio-adapter/outcome.h"

namespace pagecast::adapter {

drawio::Result<Release> FindDrawioRelease(Launch& launch, int& interrupted) {
  auto ask = [&]() -> drawio::Result<std::string> {
    std::vector<std::string> args{"--version"};
    if (launch.root) {
      args.emplace_back("--no-sandbox");
    }
    const RunRequest request =
        launch.Request(args, launch.settings.timeout, false);
    const RunOutcome o = Supervise(request);
    const std::string outcome = Describe(o, launch.settings.timeout);
    launch.Record(request, o, outcome);
    // Handed out by reference, apart from the result, so that FindPageBase sees a stop signal
    // whether the run then ends in an answer or an error. It stays 0 when the program is never
    // asked.
    interrupted = o.forwarded;
    if (o.spawnErrno != 0 || o.timedOut || !WIFEXITED(o.waitStatus) ||
        WEXITSTATUS(o.waitStatus) != 0) {
      return {
          {},
          drawio::TextError(launch.settings.app + " --version: " + outcome)};
    }
    return {o.out, {}};
  };
  const std::string cacheDir = DefaultCacheDir();
  const VersionCache cache(cacheDir);
  // An empty folder name means there is nowhere to keep answers; the null cache makes FindRelease
  // work without lookups or lock.
  return FindRelease(launch.program.Path, cacheDir.empty() ? nullptr : &cache,
                     ask);
}

PageBase FindPageBase(Launch& launch) {
  if (launch.settings.pageBase) {
    return {*launch.settings.pageBase == 1, std::nullopt};
  }
  int interrupted = 0;  // a signal that came during the --version run
  auto found = FindDrawioRelease(launch, interrupted);
  if (interrupted != 0) {
    // The user asked to stop before the export began.
    return {false, Finish(launch.profile, interrupted, 0)};
  }
  // A release found without error can still fail here, since a package.json version comes back as
  // written.
  const auto version =
      found.err ? std::nullopt : ParseVersion(found.value.version);
  if (!version) {
    Say("cannot tell which draw.io release " + launch.program.Path + " is (" +
        (found.err
             ? found.err.Text()
             : "\"" + found.value.version + "\" in " + found.value.source) +
        "); set PAGECAST_DRAWIO_PAGE_BASE to 1 for 27.0.2 and later, "
        "0 for earlier releases");
    return {false, kOwnFailure};
  }
  return {CountsPagesFromOne(*version), std::nullopt};
}

}  // namespace pagecast::adapter
