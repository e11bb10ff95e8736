/*
 * Ties a freshly made folder to the lifetime of one object. A non-empty path_ means that the
 * object owns a folder: moves hand the path over and empty the source, so only one object removes
 * it.
 */
#include "browser/temp_dir.h"

#include <errno.h>
#include <stdlib.h>

#include <filesystem>
#include <system_error>
#include <utility>

namespace pagecast::browser {

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    (void)Remove();  // the folder given up; no one to tell
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() {
  (void)Remove();  // a destructor has no one to tell
}

drawio::Result<TempDir> TempDir::Make(std::string_view prefix) {
  const char* base = getenv("TMPDIR");
  return MakeIn(base != nullptr && base[0] == '/' ? base : "/tmp", prefix);
}

drawio::Result<TempDir> TempDir::MakeIn(const std::string& base,
                                        std::string_view prefix) {
  std::string name = base;
  name.append("/").append(prefix).append("-XXXXXX");
  // mkdtemp writes the chosen name over the X's in place, so `name` is the real path from here on.
  if (mkdtemp(name.data()) == nullptr) {
    return {{}, drawio::PathError("mkdir", name, errno)};
  }
  TempDir dir;
  dir.path_ = std::move(name);
  return {std::move(dir), {}};
}

drawio::Error TempDir::Remove() {
  if (path_.empty()) {
    return {};
  }
  // The path is given up before the removal, so after a failure a second call does nothing.
  const std::string path = std::exchange(path_, {});
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) {
    return drawio::PathError("remove", path, ec.value());
  }
  return {};
}

}  // namespace pagecast::browser
