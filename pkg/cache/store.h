#pragma once

// The store of cached exports: one entry per key under the folder, in a
// two-level fan-out (ab/cd/<key>), each written under a temporary name and
// renamed into place, so that concurrent writers and readers only ever see
// whole entries. Every entry is checked when it is read; a bad one is
// removed, told and counted as a miss. The store is bounded: when a write
// takes it over its limit, the entries used least recently (a hit
// refreshes an entry's time) are removed until it is back to nine tenths
// of the limit. Hits and misses are added to a small stats file under a
// lock, so that concurrent programs lose no counts.
//
// The cache never fails an export: whatever goes wrong with the store is
// told through `say` and the caller renders as if there were no cache. A
// store that cannot be written to is told once per Store.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/folder_hash.h"
#include "cache/key.h"
#include "drawio/error.h"
#include "drawio/unique_fd.h"

namespace pagecast::cache {

struct Stats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t entries = 0;
  uint64_t size = 0;   // bytes of the entries
  uint64_t limit = 0;  // 0: none
};

class Store {
 public:
  using Say = std::function<void(const std::string&)>;

  // `shared`: a folder others may write is used (store_folder.h).
  Store(std::string dir, uint64_t maxSize, Say say, bool shared = false);
  ~Store();  // the counts not yet recorded are recorded
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Dir() const { return dir_; }

  // On a hit, writes what is kept under `key` to `output` (through a
  // temporary name beside it, with a fresh modification time) and returns
  // true. A missing entry, a bad one and an output that cannot be written
  // are misses.
  bool Fetch(const Key& key, const std::string& output);

  // Keeps the bytes of the file `path` (a render's output) under `key`.
  void Put(const Key& key, const std::string& path);

  // Records the hits and misses counted so far.
  void Flush();

  // The SHA-256 of the file at `path`, remembered in the store per path,
  // size and modification time, so that a large program is read once.
  drawio::Result<std::string> FileHash(const std::string& path);

  // A fact `what` about the file at `path` (one line of text), remembered
  // the same way: `find` is called only when the file is new or changed,
  // and what it returns with an error is not remembered.
  drawio::Result<std::string> Remember(
      const std::string& path, std::string_view what,
      const std::function<drawio::Result<std::string>()>& find);

  // The content hash of the folder `dir` (FolderContentHash), remembered
  // per path and FolderStamp: the files are read again only when the stamp
  // changed. The entries the stamp stats are remembered beside it, so that
  // a run that finds them unchanged costs a stat per folder and per file
  // the page loads, and reads no folder (EntryStatuses); any change walks
  // the folder again.
  drawio::Result<std::string> FolderHash(const std::string& dir);

  // Counts, entries and size as they are now.
  drawio::Result<Stats> ReadStats() const;

  // Removes every entry, the counts and the remembered hashes.
  drawio::Error Clear();

  // Where the entry of `key` lives.
  std::string EntryPath(const Key& key) const;

 private:
  // Remember with the file's state given as `stamp` (one line).
  drawio::Result<std::string> RememberAs(
      const std::string& path, std::string_view what, const std::string& stamp,
      const std::function<drawio::Result<std::string>()>& find);
  void TellWriteFailure(const drawio::Error& err);
  // The entries the last walk of `dir` stamped (ListStampedEntries), as
  // kept beside its hash; none when not kept or not in the form kept.
  std::optional<StampedEntries> RecallStamped(const std::string& dir);
  void KeepStamped(const std::string& dir, const StampedEntries& entries);
  // Whether the store's folder may be used (store_folder.h), made first
  // when missing and `create`; why not is said once.
  bool Usable(bool create);
  // The fan-out folder of `key`'s entry, made when `create`.
  drawio::Result<drawio::UniqueFd> EntryFolder(const Key& key, bool create);
  // Adds to the recorded counts and size; returns the recorded size.
  drawio::Result<uint64_t> AddToStats(uint64_t hits, uint64_t misses,
                                      int64_t size);
  void Evict();

  std::string dir_;
  uint64_t maxSize_;
  Say say_;
  bool shared_ = false;
  enum class Checked { kNot, kUsable, kRefused } checked_ = Checked::kNot;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
  bool toldWriteFailure_ = false;
};

}  // namespace pagecast::cache
