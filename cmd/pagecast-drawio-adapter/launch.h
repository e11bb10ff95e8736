#pragma once

// What every run of one launcher invocation shares: the settings, the
// program, the environment with its private profile, the export cache when
// it is on, and the record of each run that PAGECAST_DRAWIO_LOG asks for.

#include <memory>
#include <string>
#include <vector>

#include "cache/session.h"
#include "cmd/pagecast-drawio-adapter/profile.h"
#include "cmd/pagecast-drawio-adapter/run_log.h"
#include "cmd/pagecast-drawio-adapter/settings.h"
#include "cmd/pagecast-drawio-adapter/supervisor.h"
#include "drawio/lookup.h"

namespace pagecast::adapter {

struct Launch {
  Settings settings;
  drawio::Program program;
  bool root = false;  // running as root: --no-sandbox is needed
  PrivateProfile profile;
  std::vector<std::string> env;           // with the profile as XDG_CONFIG_HOME
  std::unique_ptr<cache::Session> cache;  // null when the cache is off

  // A run to start with `args` after the program name.
  RunRequest Request(const std::vector<std::string>& args, double timeout,
                     bool relay) const;

  // Appends the record of a run, with the outputs the caller asked of it,
  // to the log, when there is one; a failure to write it is said, not
  // fatal.
  void Record(const RunRequest& request, const RunOutcome& o,
              const std::string& outcome,
              std::vector<RecordedOutput> outputs = {}) const;
};

}  // namespace pagecast::adapter
