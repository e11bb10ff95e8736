/*
 * Finds a program's release, trying what costs least first. FindRelease resolves links, looks for
 * a package manifest near the program, and only when there is none calls `ask`, under the cache's
 * lock where it can be had. Answers are stored under the path, size and modification time of the
 * file they came from, so a replaced file misses its old entry. Trouble with the cache does not
 * fail a lookup; it costs another read or another run.
 */
#include "cmd/pagecast-drawio-adapter/release.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "drawio/asar.h"
#include "drawio/fd_io.h"
#include "drawio/file_system.h"
#include "drawio/unique_fd.h"

namespace pagecast::adapter {
namespace {

using drawio::Error;
using drawio::PathError;
using drawio::Result;
using drawio::TextError;
using drawio::UniqueFd;

// An upper bound that keeps a damaged release from costing much: draw.io's
// package.json is a few kilobytes.
constexpr uint64_t kMaxPackage = 1u << 20;
// A version cache entry: a line and a path.
constexpr size_t kMaxCacheEntry = 65536;

Result<std::string> VersionOfPackageText(const std::string& text,
                                         const std::string& where) {
  // With exceptions turned off, malformed text yields a discarded value, which the next line turns
  // into an ordinary error.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return {{}, TextError(where + ": package.json is not a JSON object")};
  }
  const auto v = doc.find("version");
  if (v == doc.end() || !v->is_string()) {
    return {{}, TextError(where + ": package.json has no version")};
  }
  return {v->get<std::string>(), {}};
}

// Serves only to turn a path of any length into a short file name. Collisions are harmless because
// the entry repeats the full path and Find compares it.
uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (char c : s) {
    h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return h;
}

}  // namespace

std::optional<Version> ParseVersion(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t i = 0; i < text.size(); ++i) {
    // A candidate starts only at the first digit of a run, so a number that was turned down is not
    // tried again from its middle.
    if (!digit(text[i]) || (i > 0 && digit(text[i - 1]))) {
      continue;
    }
    int parts[3] = {0, 0, 0};
    int count = 0;
    size_t j = i;
    while (count < 3) {
      if (j >= text.size() || !digit(text[j])) {
        break;
      }
      long n = 0;
      // The bound stops the value at seven digits, which fits an int. In a longer run the next
      // character is a digit, not a dot, so the number ends there.
      while (j < text.size() && digit(text[j]) && n < 1000000) {
        n = n * 10 + (text[j++] - '0');
      }
      parts[count++] = static_cast<int>(n);
      // A dot counts only with a digit behind it: "24.7." reads as 24.7 and the last dot is left
      // alone.
      if (j + 1 < text.size() && text[j] == '.' && digit(text[j + 1])) {
        ++j;
      } else {
        break;
      }
    }
    // A lone number is not a version, and the search goes on. In "build 5 of 27.0" the 5 gives one
    // part and is passed over, then 27.0 gives {27, 0, 0}.
    if (count >= 2) {
      return Version{parts[0], parts[1], parts[2]};
    }
  }
  return std::nullopt;
}

Result<std::string> AsarPackageVersion(const std::string& asar) {
  auto [archive, err] = drawio::AsarArchive::Open(asar);
  if (err) {
    return {{}, err};
  }
  const drawio::AsarEntry* entry = archive.Find("package.json");
  if (entry == nullptr) {
    return {{}, TextError(asar + ": no package.json in the archive")};
  }
  auto text = archive.Read(*entry, kMaxPackage);
  if (text.err) {
    return {{}, text.err};
  }
  return VersionOfPackageText(text.value, asar);
}

Result<std::string> PackageVersion(const std::string& path) {
  auto text = drawio::ReadFileAll(path, kMaxPackage);
  if (text.err) {
    return {{}, text.err};
  }
  return VersionOfPackageText(text.value, path);
}

Result<FileKey> KeyOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return {{}, PathError("stat", path, errno)};
  }
  // Seconds and nanoseconds are joined into one count, so two changes within the same second still
  // give different keys where the file system records them.
  return {{path, static_cast<uint64_t>(st.st_size),
           static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
               st.st_mtim.tv_nsec},
          {}};
}

std::string VersionCache::FileFor(const FileKey& key) const {
  char name[40];
  snprintf(name, sizeof name, "drawio-version-%016llx",
           static_cast<unsigned long long>(Fnv1a(key.path)));
  return dir_ + "/" + name;
}

// A cache file: "SIZE MTIME_NS VERSION\n" and the path, so that a hash
// collision or a changed file reads as a miss.
std::optional<std::string> VersionCache::Find(const FileKey& key) const {
  const UniqueFd fd(open(FileFor(key).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  std::string text;
  if (drawio::ReadAll(fd.Get(), kMaxCacheEntry, text) != 0) {
    return std::nullopt;
  }
  const size_t nl = text.find('\n');
  // The path is everything after the first newline, compared to the very end, so a path that
  // itself holds newlines still matches.
  if (nl == std::string::npos ||
      text.compare(nl + 1, std::string::npos, key.path) != 0) {
    return std::nullopt;
  }
  // "SIZE MTIME VERSION"
  const std::string line = text.substr(0, nl);
  const char* p = line.c_str();
  char* end = nullptr;
  // strtoull and strtoll set errno on overflow but do not clear it. One reset serves both calls,
  // since any error from the first returns before the second.
  errno = 0;
  const unsigned long long size = strtoull(p, &end, 10);
  if (end == p || *end != ' ' || errno != 0) {
    return std::nullopt;
  }
  p = end + 1;
  const long long mtime = strtoll(p, &end, 10);
  if (end == p || *end != ' ' || errno != 0 || size != key.size ||
      mtime != key.mtimeNs) {
    return std::nullopt;
  }
  std::string version(end + 1);
  if (version.empty() || version.find(' ') != std::string::npos) {
    return std::nullopt;
  }
  return version;
}

Error VersionCache::Store(const FileKey& key,
                          const std::string& version) const {
  // Space and newline separate the fields of an entry, so a version holding either could not be
  // read back. Such a version is still returned by FindRelease, just not kept.
  if (version.empty() || version.size() > 63 ||
      version.find_first_of(" \t\n") != std::string::npos) {
    return TextError("not a version to keep: " + version);
  }
  if (Error err = drawio::MakeDirs(dir_)) {
    return err;
  }
  const std::string file = FileFor(key);
  // Written under a name of this process's own and then renamed, so a reader meets the old entry
  // or the whole new one, not a partial one.
  const std::string tmp = file + "." + std::to_string(getpid()) + ".tmp";
  const std::string text = std::to_string(key.size) + " " +
                           std::to_string(key.mtimeNs) + " " + version + "\n" +
                           key.path;
  {
    const UniqueFd fd(
        open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) {
      return PathError("open", tmp, errno);
    }
    if (Error err = drawio::WriteAll(fd.Get(), text, tmp)) {
      unlink(tmp.c_str());
      return err;
    }
  }
  if (rename(tmp.c_str(), file.c_str()) != 0) {
    const int e = errno;
    unlink(tmp.c_str());
    return PathError("rename", tmp, e);
  }
  return {};
}

// An error comes back only when `fill` has not run. FindRelease relies on this: on an error it
// runs the same function itself, without asking the program twice.
Error VersionCache::Locked(const std::function<void()>& fill) const {
  if (Error err = drawio::MakeDirs(dir_)) {
    return err;
  }
  const std::string lock = dir_ + "/lock";
  const UniqueFd fd(open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    return PathError("open", lock, errno);
  }
  if (const int e = drawio::LockExclusive(fd.Get()); e != 0) {
    return PathError("lock", lock, e);
  }
  fill();
  return {};  // the lock goes with the descriptor
}

namespace {

// A folder of this user's own below the shared temporary folder: made
// readable by its owner only, and taken only when it is a real folder that
// this user owns and no one else can write, so that no other user can
// plant an answer in it.
std::string PrivateTempDir() {
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") +
                    "/pagecast-cache-" + std::to_string(geteuid());
  return drawio::PrivateFolder(dir) ? "" : dir;
}

}  // namespace

std::string DefaultCacheDir() {
  std::string dir;
  const char* xdg = getenv("XDG_CACHE_HOME");
  const char* home = getenv("HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    dir = std::string(xdg) + "/pagecast";
  } else if (home != nullptr && home[0] != '\0') {
    dir = std::string(home) + "/.cache/pagecast";
  }
  // Without a writable home the answers are kept in the temporary folder,
  // so that draw.io is still asked once, not once per page.
  if (dir.empty() || drawio::MakeDirs(dir)) {
    dir = PrivateTempDir();
  }
  return dir;
}

Result<Release> FindRelease(const std::string& program,
                            const VersionCache* cache,
                            const std::function<Result<std::string>()>& ask) {
  // Resolving links first matters because a command is often a link into the installation folder,
  // and `resources` is looked for beside the real file. The result is absolute, so the search for
  // its last slash succeeds.
  char* real = realpath(program.c_str(), nullptr);
  if (real == nullptr) {
    return {{}, PathError("resolve", program, errno)};
  }
  const std::string resolved(real);
  free(real);
  const std::string dir = resolved.substr(0, resolved.rfind('/'));

  // An installed Electron application: its package manifest, inside the
  // archive or beside it.
  struct Recorded {
    std::string path;
    Result<std::string> (*read)(const std::string&);
  };
  const Recorded recorded[] = {
      {dir + "/resources/app.asar", AsarPackageVersion},
      {dir + "/resources/app/package.json", PackageVersion},
  };
  for (const Recorded& r : recorded) {
    auto key = KeyOf(r.path);
    // A manifest that is not there means trying the next place. One that is there but cannot be
    // read ends the search with its error below, and the program is not asked.
    if (key.err) {
      continue;
    }
    if (cache != nullptr) {
      if (auto v = cache->Find(key.value)) {
        return {{*v, r.path}, {}};
      }
    }
    auto v = r.read(r.path);
    if (v.err) {
      return {{}, v.err};
    }
    if (cache != nullptr) {
      (void)cache->Store(key.value, v.value);  // a cache is an optimisation
    }
    return {{v.value, r.path}, {}};
  }

  // Anything else (an AppImage, a wrapper script): the program's own
  // answer, once per program file.
  auto key = KeyOf(resolved);
  if (key.err) {
    return {{}, key.err};
  }
  Result<Release> found;
  auto askOnce = [&] {
    // Looked up inside the lock, not before it: a process that waited while another asked finds
    // that answer here and need not start the program.
    if (cache != nullptr) {
      if (auto v = cache->Find(key.value)) {
        found = {{*v, "--version"}, {}};
        return;
      }
    }
    auto said = ask();
    if (said.err) {
      found = {{}, said.err};
      return;
    }
    const auto v = ParseVersion(said.value);
    if (!v) {
      found = {{}, TextError(program + " --version printed no version")};
      return;
    }
    // Rebuilt from the parsed numbers, since the output may hold other words and a newline that
    // Store refuses. "draw.io 24.7.17\n" is kept as "24.7.17", and "27.0" as "27.0.0".
    std::string text = std::to_string(v->major) + "." +
                       std::to_string(v->minor) + "." +
                       std::to_string(v->patch);
    if (cache != nullptr) {
      (void)cache->Store(key.value, text);
    }
    found = {{std::move(text), "--version"}, {}};
  };
  // Locked returns an error that tests true on failure, so the second call runs only when there is
  // no cache or no lock.
  if (cache == nullptr || cache->Locked(askOnce)) {
    askOnce();
  }
  return found;
}

}  // namespace pagecast::adapter
