#include "cache/store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "cache/entry.h"
#include "cache/file_bytes.h"
#include "cache/folder_hash.h"
#include "cache/sha256.h"
#include "cache/store_folder.h"
#include "drawio/fd_io.h"
#include "drawio/file_system.h"
#include "drawio/unique_fd.h"

namespace pagecast::cache {
namespace {

using drawio::Error;
using drawio::PathError;
using drawio::Result;
using drawio::UniqueFd;

// No entry is larger than this, whatever the limit: it bounds what a read
// of a damaged or planted entry can cost.
constexpr uint64_t kMaxContent = uint64_t{2} << 30;
// The stats file and a remembered hash are a few dozen bytes.
constexpr uint64_t kMaxRecord = 4096;
// A temporary name left by a writer that was killed is removed once it is
// this old.
constexpr time_t kStaleSeconds = 3600;

constexpr const char* kStatsName = "stats";
constexpr const char* kIdentityName = "identity";

bool IsHex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The names in a folder, without "." and ".."; empty for a folder that
// cannot be read.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());  // glibc opens it O_CLOEXEC
  if (d == nullptr) {
    return names;
  }
  while (const dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
  }
  closedir(d);
  return names;
}

// Whether `path` is a folder and not a link.
bool RealFolder(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct EntryFile {
  std::string path;
  uint64_t size = 0;
  timespec mtime{};
};

// Every entry of the store; temporary names of writers long gone are
// removed on the way.
std::vector<EntryFile> ScanEntries(const std::string& dir) {
  std::vector<EntryFile> entries;
  const time_t now = time(nullptr);
  for (const std::string& a : Names(dir)) {
    if (!IsHex(a, 2)) {
      continue;
    }
    std::string top = dir;
    top += '/';
    top += a;
    if (!RealFolder(top)) {
      continue;  // a link leads out of the store
    }
    for (const std::string& b : Names(top)) {
      if (!IsHex(b, 2)) {
        continue;
      }
      std::string folder = top;
      folder += '/';
      folder += b;
      if (!RealFolder(folder)) {
        continue;
      }
      for (const std::string& name : Names(folder)) {
        std::string path = folder;
        path += '/';
        path += name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
          continue;
        }
        if (IsHex(name, 64)) {
          entries.push_back(
              {path, static_cast<uint64_t>(st.st_size), st.st_mtim});
        } else if (name.rfind(".pagecast-", 0) == 0 &&
                   now - st.st_mtim.tv_sec > kStaleSeconds) {
          unlink(path.c_str());
        }
      }
    }
  }
  return entries;
}

struct Counts {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t size = 0;
};

// "hits N\nmisses N\nsize N\n"; what cannot be read counts as 0.
Counts ParseCounts(const std::string& text) {
  Counts c;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) {
      nl = text.size();
    }
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    const size_t space = line.find(' ');
    if (space == std::string::npos) {
      continue;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(line.c_str() + space + 1, &end, 10);
    if (errno != 0 || *end != '\0' || end == line.c_str() + space + 1) {
      continue;
    }
    const std::string name = line.substr(0, space);
    if (name == "hits") {
      c.hits = v;
    } else if (name == "misses") {
      c.misses = v;
    } else if (name == "size") {
      c.size = v;
    }
  }
  return c;
}

// The lock of the stats file, held while it is read or changed.
Error Lock(int fd, const std::string& path) {
  if (const int e = drawio::LockExclusive(fd)) {
    return PathError("lock", path, e);
  }
  return {};
}

// Changes the stats file under its lock.
Result<Counts> UpdateCounts(const std::string& dir,
                            const std::function<void(Counts&)>& change) {
  const std::string path = dir + "/" + kStatsName;
  const UniqueFd fd(
      open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) {
    return {{}, PathError("open", path, errno)};
  }
  if (Error err = Lock(fd.Get(), path)) {
    return {{}, err};
  }
  auto text = ReadBounded(fd.Get(), path, kMaxRecord);
  Counts c = text.err ? Counts{} : ParseCounts(text.value);
  change(c);
  const std::string out = "hits " + std::to_string(c.hits) + "\nmisses " +
                          std::to_string(c.misses) + "\nsize " +
                          std::to_string(c.size) + "\n";
  // Counts only grow, so the text is seldom shorter than before.
  const bool shorter = text.err || out.size() < text.value.size();
  if (pwrite(fd.Get(), out.data(), out.size(), 0) !=
          static_cast<ssize_t>(out.size()) ||
      (shorter && ftruncate(fd.Get(), static_cast<off_t>(out.size())) != 0)) {
    return {{}, PathError("write", path, errno)};
  }
  return {c, {}};  // the lock goes with the descriptor
}

}  // namespace

Store::Store(std::string dir, uint64_t maxSize, Say say, bool shared)
    : dir_(std::move(dir)),
      maxSize_(maxSize),
      say_(std::move(say)),
      shared_(shared) {}

bool Store::Usable(bool create) {
  if (checked_ != Checked::kNot) {
    return checked_ == Checked::kUsable;
  }
  Error err = CheckStoreFolder(dir_, shared_);
  const auto* failed = err.Record<drawio::PathErr>();
  if (failed != nullptr &&
      (failed->errnum == ENOENT || failed->errnum == ENOTDIR)) {
    if (!create) {
      return false;  // nothing stored yet
    }
    if (Error made = drawio::MakeDirs(dir_)) {
      TellWriteFailure(made);
      return false;
    }
    err = CheckStoreFolder(dir_, shared_);
  }
  if (err) {
    checked_ = Checked::kRefused;
    say_("cache " + dir_ + " is not used (" + err.Text() + ")" +
         (shared_ ? ""
                  : "; PAGECAST_CACHE_SHARED=1 shares a store with others") +
         "; exporting without the cache");
    return false;
  }
  checked_ = Checked::kUsable;
  return true;
}

Result<UniqueFd> Store::EntryFolder(const Key& key, bool create) {
  const std::string hex = key.Hex();
  return OpenStoreFolder(dir_, {hex.substr(0, 2), hex.substr(2, 2)}, create,
                         shared_);
}

Store::~Store() {
  Flush();
}

std::string Store::EntryPath(const Key& key) const {
  const std::string hex = key.Hex();
  return dir_ + "/" + hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex;
}

void Store::TellWriteFailure(const Error& err) {
  if (!toldWriteFailure_) {
    toldWriteFailure_ = true;
    say_("cache " + dir_ + ": " + err.Text() + "; exporting without storing");
  }
}

bool Store::Fetch(const Key& key, const std::string& output) {
  const std::string path = EntryPath(key);
  const std::string name = key.Hex();
  if (!Usable(false)) {
    ++misses_;
    return false;
  }
  // Every folder on the way is checked and no link followed: only then is
  // the entry's checksum worth anything.
  auto folder = EntryFolder(key, false);
  if (folder.err) {
    const auto* failed = folder.err.Record<drawio::PathErr>();
    if (failed == nullptr || failed->errnum != ENOENT) {
      say_("cache: " + folder.err.Text());
    }
    ++misses_;
    return false;
  }
  const UniqueFd fd(openat(folder.value.Get(), name.c_str(),
                           O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno != ENOENT && errno != ENOTDIR) {
      say_("cache: " + PathError("open", path, errno).Text());
    }
    ++misses_;
    return false;
  }
  const uint64_t limit =
      kEntryHeader +
      (maxSize_ == 0 ? kMaxContent : std::min(maxSize_, kMaxContent));
  struct stat st {};
  Result<std::string> bytes;
  if (fstat(fd.Get(), &st) != 0) {
    bytes.err = PathError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    bytes.err = drawio::TextError("not a regular file");
  } else if (!shared_ && st.st_uid != geteuid()) {
    bytes.err = drawio::TextError("it belongs to another user");
  } else {
    bytes = ReadBounded(fd.Get(), path, limit);
  }
  Result<std::string_view> content;
  if (bytes.err) {
    content.err = bytes.err;
  } else {
    content = DecodeEntry(bytes.value, key);
  }
  if (content.err) {
    // Removed so that the render that follows can store a sound one; an
    // entry that cannot be removed (a store that is not ours to write) is
    // said to stay, not to have gone.
    const int why =
        unlinkat(folder.value.Get(), name.c_str(), 0) == 0 ? 0 : errno;
    say_("cache entry " + path + " is damaged (" + content.err.Text() +
         (why == 0 || why == ENOENT
              ? "); removed, rendering again"
              : "); it cannot be removed (" + drawio::ErrnoText(why) +
                    "), rendering again"));
    ++misses_;
    return false;
  }
  if (Error err = ReplaceFile(output, content.value, 0666)) {
    say_("cache: cannot write the output: " + err.Text());
    ++misses_;
    return false;
  }
  // The entry was used now: the least recently used go first. A store
  // that is read-only keeps its times; the entry was still good.
  (void)futimens(fd.Get(), nullptr);
  ++hits_;
  return true;
}

void Store::Put(const Key& key, const std::string& path) {
  const uint64_t limit =
      maxSize_ == 0 ? kMaxContent : std::min(maxSize_, kMaxContent);
  auto bytes = ReadBounded(path, limit);
  if (bytes.err) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 &&
        static_cast<uint64_t>(st.st_size) > limit) {
      return;  // larger than the whole store may be: not kept
    }
    say_("cache: " + bytes.err.Text());
    return;
  }
  const std::string entry = EncodeEntry(key, bytes.value);
  const std::string file = EntryPath(key);
  if (!Usable(true)) {
    return;
  }
  // Made and opened one folder at a time, never through a link.
  auto folder = EntryFolder(key, true);
  if (folder.err) {
    TellWriteFailure(folder.err);
    return;
  }
  const std::string name = key.Hex();
  struct stat old {};
  const int64_t replaced =
      fstatat(folder.value.Get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0
          ? static_cast<int64_t>(old.st_size)
          : 0;
  if (Error err =
          ReplaceFileAt(folder.value.Get(), file.substr(0, file.rfind('/')),
                        name, entry, 0666)) {
    TellWriteFailure(err);
    return;
  }
  const int64_t delta = static_cast<int64_t>(entry.size()) - replaced;
  const uint64_t hits = std::exchange(hits_, 0);
  const uint64_t misses = std::exchange(misses_, 0);
  auto counts = UpdateCounts(dir_, [&](Counts& c) {
    c.hits += hits;
    c.misses += misses;
    c.size = delta < 0 && static_cast<uint64_t>(-delta) > c.size
                 ? 0
                 : c.size + static_cast<uint64_t>(delta);
  });
  if (counts.err) {
    TellWriteFailure(counts.err);
    return;
  }
  if (maxSize_ != 0 && counts.value.size > maxSize_) {
    Evict();
  }
}

void Store::Flush() {
  if (hits_ == 0 && misses_ == 0) {
    return;
  }
  const uint64_t hits = std::exchange(hits_, 0);
  const uint64_t misses = std::exchange(misses_, 0);
  if (!Usable(true)) {
    return;
  }
  auto add = [&](Counts& c) {
    c.hits += hits;
    c.misses += misses;
  };
  auto counts = UpdateCounts(dir_, add);
  const auto* failed = counts.err.Record<drawio::PathErr>();
  if (failed != nullptr && failed->errnum == ENOENT) {
    // Nothing was ever stored here: the folder is made now.
    if (Error err = drawio::MakeDirs(dir_)) {
      TellWriteFailure(err);
      return;
    }
    counts = UpdateCounts(dir_, add);
  }
  if (counts.err) {
    TellWriteFailure(counts.err);
  }
}

void Store::Evict() {
  // The scan and the removals happen under the lock of the counts, so that
  // a write meanwhile adds its size after the scan's total is recorded and
  // is never lost from it (an entry both scanned and added is counted
  // twice, which only brings the next eviction, and its scan, sooner).
  Error failed;
  auto counts = UpdateCounts(dir_, [&](Counts& c) {
    std::vector<EntryFile> entries = ScanEntries(dir_);
    std::sort(entries.begin(), entries.end(),
              [](const EntryFile& a, const EntryFile& b) {
                if (a.mtime.tv_sec != b.mtime.tv_sec) {
                  return a.mtime.tv_sec < b.mtime.tv_sec;
                }
                if (a.mtime.tv_nsec != b.mtime.tv_nsec) {
                  return a.mtime.tv_nsec < b.mtime.tv_nsec;
                }
                return a.path < b.path;
              });
    uint64_t total = 0;
    for (const EntryFile& e : entries) {
      total += e.size;
    }
    const uint64_t target = maxSize_ / 10 * 9;
    for (const EntryFile& e : entries) {
      if (total <= target) {
        break;
      }
      if (unlink(e.path.c_str()) == 0 || errno == ENOENT) {
        total -= e.size;
      } else {
        failed = PathError("remove", e.path, errno);
        break;
      }
    }
    c.size = total;
  });
  if (counts.err || failed) {
    TellWriteFailure(counts.err ? counts.err : failed);
  }
}

Result<std::string> Store::Remember(
    const std::string& path, std::string_view what,
    const std::function<Result<std::string>()>& find) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return {{}, PathError("stat", path, errno)};
  }
  return RememberAs(path, what,
                    std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec),
                    find);
}

Result<std::string> Store::FolderHash(const std::string& dir) {
  constexpr std::string_view kWhat = "folder sha256";
  // The entries the last walk stamped, statted again: unchanged, their
  // stamp is the one the hash was remembered under.
  if (auto kept = RecallStamped(dir);
      kept && EntryStatuses(dir, kept->paths) == kept->statuses) {
    bool changed = false;
    auto hash =
        RememberAs(dir, kWhat, kept->stamp, [&]() -> Result<std::string> {
          changed = true;
          return {{}, drawio::TextError("changed")};
        });
    if (!changed) {
      return hash;
    }
  }
  // New or changed: walked again, so that a folder added since is stamped
  // from now on, and hashed after the walk, so that a change made while
  // it is read gives another stamp to the next run.
  auto listed = ListStampedEntries(dir);
  if (listed.err) {
    return {{}, listed.err};
  }
  KeepStamped(dir, listed.value);
  return RememberAs(dir, kWhat, listed.value.stamp,
                    [&]() { return FolderContentHash(dir); });
}

namespace {

// The memo of the entries stamped in `dir`, in the identity folder:
// "folder stamped\nPATH\nSTAMP\n", then the statuses of the entries.
constexpr std::string_view kStampedWhat = "folder stamped";
// Statuses of the most entries a walk takes (folder_hash.cc) at long
// path names.
constexpr uint64_t kMaxStampedList = uint64_t{64} << 20;
constexpr size_t kStampSize = 64;  // a SHA-256 in hex

std::string StampedMemoName(const std::string& dir) {
  std::string name(kStampedWhat);
  name += '\0';
  name += dir;
  return HexOf(Sha256Of(name));
}

std::string StampedHead(const std::string& dir) {
  return std::string(kStampedWhat) + "\n" + dir + "\n";
}

}  // namespace

std::optional<StampedEntries> Store::RecallStamped(const std::string& dir) {
  if (!Usable(false)) {
    return std::nullopt;
  }
  auto folder = OpenStoreFolder(dir_, {kIdentityName}, false, shared_);
  if (folder.err) {
    return std::nullopt;
  }
  const std::string name = StampedMemoName(dir);
  const UniqueFd fd(openat(folder.value.Get(), name.c_str(),
                           O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    return std::nullopt;
  }
  auto text = ReadBounded(fd.Get(), dir_ + "/" + kIdentityName + "/" + name,
                          kMaxStampedList);
  const std::string head = StampedHead(dir);
  if (text.err || text.value.size() < head.size() + kStampSize + 1 ||
      text.value.compare(0, head.size(), head) != 0 ||
      text.value[head.size() + kStampSize] != '\n') {
    return std::nullopt;
  }
  StampedEntries kept;
  kept.stamp = text.value.substr(head.size(), kStampSize);
  kept.statuses = text.value.substr(head.size() + kStampSize + 1);
  auto paths = PathsOfStatuses(kept.statuses);
  if (!paths || !IsHex(kept.stamp, kStampSize)) {
    return std::nullopt;
  }
  kept.paths = std::move(*paths);
  return kept;
}

void Store::KeepStamped(const std::string& dir, const StampedEntries& entries) {
  const std::string text =
      StampedHead(dir) + entries.stamp + "\n" + entries.statuses;
  if (text.size() > kMaxStampedList || !Usable(true)) {
    return;  // walked again by every run, as without the memo
  }
  auto folder = OpenStoreFolder(dir_, {kIdentityName}, true, shared_);
  Error err = folder.err;
  if (!err) {
    err = ReplaceFileAt(folder.value.Get(), dir_ + "/" + kIdentityName,
                        StampedMemoName(dir), text, 0666);
  }
  if (err) {
    TellWriteFailure(err);
  }
}

Result<std::string> Store::RememberAs(
    const std::string& path, std::string_view what, const std::string& stamp,
    const std::function<Result<std::string>()>& find) {
  std::string name(what);
  name += '\0';
  name += path;
  const std::string memo =
      dir_ + "/" + kIdentityName + "/" + HexOf(Sha256Of(name));
  // "STAMP\nWHAT\nPATH\nVALUE": a changed file, another fact or another
  // path is not the one remembered.
  const std::string head =
      stamp + "\n" + std::string(what) + "\n" + path + "\n";
  const std::string memoName = memo.substr(memo.rfind('/') + 1);
  if (Usable(false)) {
    auto folder = OpenStoreFolder(dir_, {kIdentityName}, false, shared_);
    const UniqueFd fd(
        folder.err ? -1
                   : openat(folder.value.Get(), memoName.c_str(),
                            O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (auto kept =
            fd ? ReadBounded(fd.Get(), memo, kMaxRecord + path.size())
               : Result<std::string>{{}, PathError("open", memo, ENOENT)};
        !kept.err) {
      const std::string& t = kept.value;
      if (t.size() > head.size() && t.compare(0, head.size(), head) == 0 &&
          t.find('\n', head.size()) == std::string::npos) {
        return {t.substr(head.size()), {}};
      }
    }
  }
  auto found = find();
  if (found.err || found.value.empty() || found.value.size() > kMaxRecord ||
      found.value.find('\n') != std::string::npos) {
    return found;
  }
  if (!Usable(true)) {
    return found;
  }
  auto folder = OpenStoreFolder(dir_, {kIdentityName}, true, shared_);
  Error err = folder.err;
  if (!err) {
    err = ReplaceFileAt(folder.value.Get(), dir_ + "/" + kIdentityName,
                        memoName, head + found.value, 0666);
  }
  if (err) {
    TellWriteFailure(err);
  }
  return found;
}

Result<std::string> Store::FileHash(const std::string& path) {
  return Remember(path, "sha256", [&]() -> Result<std::string> {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      return {{}, PathError("open", path, errno)};
    }
    Sha256 hash;
    std::string buf(1 << 20, '\0');
    for (;;) {
      const ssize_t n = drawio::ReadSome(fd.Get(), buf.data(), buf.size());
      if (n < 0) {
        return {{}, PathError("read", path, errno)};
      }
      if (n == 0) {
        return {HexOf(hash.Finish()), {}};
      }
      hash.Add(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
  });
}

Result<Stats> Store::ReadStats() const {
  Stats s;
  s.limit = maxSize_;
  for (const EntryFile& e : ScanEntries(dir_)) {
    ++s.entries;
    s.size += e.size;
  }
  const std::string path = dir_ + "/" + kStatsName;
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) {
      return {s, {}};  // nothing counted yet
    }
    return {s, PathError("open", path, errno)};
  }
  if (Error err = Lock(fd.Get(), path)) {
    return {s, err};
  }
  auto text = ReadBounded(fd.Get(), path, kMaxRecord);
  if (text.err) {
    return {s, text.err};
  }
  const Counts c = ParseCounts(text.value);
  s.hits = c.hits;
  s.misses = c.misses;
  return {s, {}};
}

Error Store::Clear() {
  std::vector<Error> errs;
  for (const std::string& name : Names(dir_)) {
    if (!IsHex(name, 2) && name != kStatsName && name != kIdentityName) {
      continue;  // not the store's: left alone
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_ + "/" + name, ec);
    if (ec) {
      errs.push_back(PathError("remove", dir_ + "/" + name, ec.value()));
    }
  }
  hits_ = 0;
  misses_ = 0;
  return drawio::JoinErrors(std::move(errs));
}

}  // namespace pagecast::cache
