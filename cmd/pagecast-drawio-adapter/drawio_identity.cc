#include "cmd/pagecast-drawio-adapter/drawio_identity.h"

#include <stdlib.h>
#include <unistd.h>

namespace pagecast::adapter {

drawio::Result<std::string> DrawioIdentity(
    const std::string& program,
    const std::function<drawio::Result<std::string>()>& findRelease,
    cache::Store& store) {
  std::string resolved = program;
  if (char* real = realpath(program.c_str(), nullptr)) {
    resolved = real;
    free(real);
  }
  auto release = store.Remember(
      resolved, "draw.io release", [&]() -> drawio::Result<std::string> {
        auto found = findRelease();
        if (found.err) {
          return found;
        }
        // Remembered as unknown too, so that it is not asked every run.
        return {found.value.empty() ? "unknown" : found.value, {}};
      });
  if (release.err && release.value.empty()) {
    return release;
  }
  std::string identity = "draw.io " + release.value;
  auto add = [&](const char* what, const std::string& path) {
    auto hash = store.FileHash(path);
    // A file that cannot be read cannot be told apart from another: such
    // runs share one identity, which the release still separates.
    identity += std::string("\n") + what + " " +
                (hash.err ? std::string("unreadable") : hash.value);
  };
  add("program", resolved);
  const std::string asar =
      resolved.substr(0, resolved.rfind('/') + 1) + "resources/app.asar";
  if (access(asar.c_str(), F_OK) == 0) {
    add("app.asar", asar);
  }
  return {identity, {}};
}

}  // namespace pagecast::adapter
