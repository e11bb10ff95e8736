#include "cmd/pagecast-drawio-adapter/profile.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace pagecast::adapter {

using drawio::PathError;
using drawio::Result;

Result<PrivateProfile> PrivateProfile::Make() {
  auto made = TempFolder::Make("pagecast-drawio");
  if (made.err) {
    return {{}, made.err};
  }
  PrivateProfile p;
  p.folder_ = std::move(made.value);

  std::string config;
  if (const char* xdg = getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    config = xdg;
  } else if (const char* home = getenv("HOME"); home && home[0] != '\0') {
    config = std::string(home) + "/.config";
  }
  struct stat st {};
  if (!config.empty() && stat((config + "/fontconfig").c_str(), &st) == 0) {
    // A link that cannot be made in a fresh folder of our own means the
    // folder cannot hold a profile either.
    const std::string link = p.Path() + "/fontconfig";
    if (symlink((config + "/fontconfig").c_str(), link.c_str()) != 0) {
      return {{}, PathError("symlink", link, errno)};
    }
  }
  return {std::move(p), {}};
}

}  // namespace pagecast::adapter
