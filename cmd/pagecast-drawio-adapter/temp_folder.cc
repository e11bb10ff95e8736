/*
 * Creates a uniquely named folder with mkdtemp and deletes it when the owning object is destroyed,
 * assigned over or told to remove it. A non-empty path_ marks ownership, and a move empties the
 * source, so that only one object removes the folder.
 */
#include "cmd/pagecast-drawio-adapter/temp_folder.h"

#include <errno.h>
#include <stdlib.h>

#include <filesystem>
#include <system_error>
#include <utility>

namespace pagecast::adapter {

TempFolder::TempFolder(TempFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    (void)Remove();  // the folder being replaced; nothing to tell
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempFolder::~TempFolder() {
  (void)Remove();
}

drawio::Result<TempFolder> TempFolder::Make(std::string_view prefix) {
  const char* tmp = getenv("TMPDIR");
  // A relative or empty TMPDIR gives way to /tmp.
  std::string pattern = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  pattern += '/';
  pattern += prefix;
  pattern += "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    return {{}, drawio::PathError("mkdir", pattern, errno)};
  }
  TempFolder f;
  f.path_ = std::move(pattern);
  return {std::move(f), {}};
}

drawio::Error TempFolder::Remove() {
  if (path_.empty()) {
    return {};
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  // Cleared even after a failure, so a later call, the destructor's included, does not try again.
  const std::string path = std::exchange(path_, {});
  if (ec) {
    return drawio::PathError("remove", path, ec.value());
  }
  return {};
}

}  // namespace pagecast::adapter
