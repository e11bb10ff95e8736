/*
 * Turns the PAGECAST_DRAWIO variables into a Settings value and builds the environment list for a
 * run. A variable that is unset or empty leaves the struct's default in place, and the first bad
 * value ends the reading with an error that quotes it.
 */
#include "cmd/pagecast-drawio-adapter/settings.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>

extern char** environ;

namespace pagecast::adapter {

drawio::Result<Settings> ReadSettings() {
  Settings s;
  if (const char* app = getenv("PAGECAST_DRAWIO"); app && *app) {
    s.app = app;
  }
  if (const char* t = getenv("PAGECAST_DRAWIO_TIMEOUT"); t && *t) {
    char* end = nullptr;
    errno = 0;
    const double v = strtod(t, &end);
    // The end pointer must reach the closing NUL, so "30s" is refused; errno catches overflow such
    // as 1e999, and isfinite catches "inf" and "nan".
    if (*end != '\0' || errno != 0 || !std::isfinite(v) || v < 0) {
      return {{},
              drawio::TextError("PAGECAST_DRAWIO_TIMEOUT must be a number of "
                                "seconds, 0 for no limit, not \"" +
                                std::string(t) + "\"")};
    }
    s.timeout = v;
  }
  if (const char* b = getenv("PAGECAST_DRAWIO_PAGE_BASE"); b && *b) {
    if (strcmp(b, "0") != 0 && strcmp(b, "1") != 0) {
      return {
          {},
          drawio::TextError("PAGECAST_DRAWIO_PAGE_BASE must be 0 or 1, not \"" +
                            std::string(b) + "\"")};
    }
    s.pageBase = b[0] - '0';
  }
  if (const char* l = getenv("PAGECAST_DRAWIO_LOG"); l && *l) {
    s.log = l;
  }
  return {std::move(s), {}};
}

std::vector<std::string> RunEnvironment(const std::string& profile) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The inherited entry is dropped so that the one appended below is the only one. The 16
    // characters include the equals sign, so longer names with the same start are kept.
    if (!profile.empty() && strncmp(*e, "XDG_CONFIG_HOME=", 16) == 0) {
      continue;
    }
    env.emplace_back(*e);
  }
  if (!profile.empty()) {
    env.push_back("XDG_CONFIG_HOME=" + profile);
  }
  return env;
}

}  // namespace pagecast::adapter
