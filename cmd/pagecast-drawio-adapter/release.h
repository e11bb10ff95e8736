#pragma once

// Which draw.io release a program file is: read from what the installed
// application records about itself, or asked of the program once and kept
// in a cache keyed by the file's path, size and modification time.

#include <stdint.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "drawio/error.h"

namespace pagecast::adapter {

struct Version {
  int major = 0;
  int minor = 0;
  int patch = 0;
  auto operator<=>(const Version&) const = default;
};

// The first "N.N" or "N.N.N" in `text` ("27.0.2", "draw.io 24.7.17\n").
std::optional<Version> ParseVersion(std::string_view text);

// Releases from 27.0.2 on count --page-index from 1, earlier ones from 0.
inline bool CountsPagesFromOne(const Version& v) {
  return v >= Version{27, 0, 2};
}

// The "version" of the package.json at the top of an Electron app.asar
// archive (or in its .unpacked folder).
drawio::Result<std::string> AsarPackageVersion(const std::string& asar);

// The "version" of a package.json file.
drawio::Result<std::string> PackageVersion(const std::string& path);

// A file as the cache knows it.
struct FileKey {
  std::string path;
  uint64_t size = 0;
  int64_t mtimeNs = 0;
};
drawio::Result<FileKey> KeyOf(const std::string& path);

// Versions found before, one small file per key in `dir`.
class VersionCache {
 public:
  explicit VersionCache(std::string dir) : dir_(std::move(dir)) {}

  std::optional<std::string> Find(const FileKey& key) const;
  drawio::Error Store(const FileKey& key, const std::string& version) const;

  // Runs `fill` while holding the cache's lock, so that concurrent runs
  // that all miss ask the program once between them.
  drawio::Error Locked(const std::function<void()>& fill) const;

  const std::string& Dir() const { return dir_; }

 private:
  std::string FileFor(const FileKey& key) const;
  std::string dir_;
};

// Where the cache lives: $XDG_CACHE_HOME/pagecast, else
// $HOME/.cache/pagecast, made when missing; when that cannot be made, a
// folder of this user's own in $TMPDIR (else /tmp); empty when there is
// none.
std::string DefaultCacheDir();

// How a release was found.
struct Release {
  std::string version;  // as recorded: "27.0.2"
  std::string source;   // the file it was read from, or "--version"
};

// Finds the release of `program` (a path). `ask` starts the program with
// --version and returns what it printed; it is called only when nothing
// recorded or cached answers.
drawio::Result<Release> FindRelease(
    const std::string& program, const VersionCache* cache,
    const std::function<drawio::Result<std::string>()>& ask);

}  // namespace pagecast::adapter
