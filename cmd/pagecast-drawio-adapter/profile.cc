#include "cmd/pagecast-drawio-adapter/profile.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

namespace pagecast::adapter {

using drawio::Error;
using drawio::PathError;
using drawio::Result;

PrivateProfile::PrivateProfile(PrivateProfile&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

PrivateProfile& PrivateProfile::operator=(PrivateProfile&& other) noexcept {
  if (this != &other) {
    (void)Remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

PrivateProfile::~PrivateProfile() {
  (void)Remove();
}

Result<PrivateProfile> PrivateProfile::Make() {
  const char* tmp = getenv("TMPDIR");
  std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  std::string pattern = base + "/pagecast-drawio-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    return {{}, PathError("mkdir", pattern, errno)};
  }
  PrivateProfile p;
  p.path_ = std::move(pattern);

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
    const std::string link = p.path_ + "/fontconfig";
    if (symlink((config + "/fontconfig").c_str(), link.c_str()) != 0) {
      return {{}, PathError("symlink", link, errno)};
    }
  }
  return {std::move(p), {}};
}

Error PrivateProfile::Remove() {
  if (path_.empty()) {
    return {};
  }
  std::error_code ec;
  // Links are removed, never followed.
  std::filesystem::remove_all(path_, ec);
  if (ec) {
    return PathError("remove", std::exchange(path_, {}), ec.value());
  }
  path_.clear();
  return {};
}

}  // namespace pagecast::adapter
