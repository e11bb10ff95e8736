#pragma once

// What the launcher takes from its environment: which program is draw.io,
// how long a run may take, how the release counts pages when the caller
// says so, and where runs are recorded; and the environment a run gets.

#include <optional>
#include <string>
#include <vector>

#include "drawio/error.h"

namespace pagecast::adapter {

struct Settings {
  std::string app = "drawio";   // PAGECAST_DRAWIO
  double timeout = 300;         // PAGECAST_DRAWIO_TIMEOUT, seconds; 0: none
  std::optional<int> pageBase;  // PAGECAST_DRAWIO_PAGE_BASE: 0 or 1
  std::string log;              // PAGECAST_DRAWIO_LOG; empty: no record
};

// Reads the settings from the environment; a bad value is an error that
// says what it must be.
drawio::Result<Settings> ReadSettings();

// This process's environment with XDG_CONFIG_HOME set to `profile`
// (unchanged when `profile` is empty).
std::vector<std::string> RunEnvironment(const std::string& profile);

}  // namespace pagecast::adapter
