#pragma once

// What the tests of pagecast-render need from the machine: draw.io's web
// application (build/webapp after scripts/setup.sh, or PAGECAST_WEBAPP)
// and a Chromium. Tests without them skip, except under CI.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "browser/browser.h"

namespace pagecast::testing {

inline std::string WebappDir() {
  if (const char* env = getenv("PAGECAST_WEBAPP"); env != nullptr && *env) {
    return env;
  }
  return PAGECAST_WEBAPP_DIR;
}

// Why the real renderer cannot run here; "" when it can.
inline std::string RenderPartsMissing() {
  if (!std::filesystem::exists(WebappDir() + "/export3.html")) {
    return "no draw.io web application at " + WebappDir() +
           " (run scripts/setup.sh, or set PAGECAST_WEBAPP)";
  }
  if (auto c = browser::FindChromium(); c.err) {
    return "no Chromium: " + c.err.Text();
  }
  return "";
}

}  // namespace pagecast::testing
