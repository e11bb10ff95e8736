#include "cmd/pagecast-drawio-adapter/drawio_identity.h"

#include <stdlib.h>
#include <unistd.h>

namespace pagecast::adapter {

std::string DrawioIdentity(const std::string& program,
                           const std::string& release, cache::Store& store) {
  std::string resolved = program;
  if (char* real = realpath(program.c_str(), nullptr)) {
    resolved = real;
    free(real);
  }
  std::string identity = "draw.io " + release;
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
  return identity;
}

}  // namespace pagecast::adapter
