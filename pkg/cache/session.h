#pragma once

// The cache as a program behind pagecast -A uses it for one run: the
// settings read, the store opened, the renderer's identity found once, and
// the keys of the pages the run asks for. pagecast-drawio-adapter and
// pagecast-render use it alike; only the identity differs.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/export_request.h"
#include "cache/key.h"
#include "cache/store.h"

namespace pagecast::cache {

// No input larger than this is cached: it is read whole to be keyed.
constexpr uint64_t kMaxInput = uint64_t{256} << 20;

// One output the run asks for and its key.
struct PageJob {
  Key key;
  std::string output;
};

class Session {
 public:
  // Names the renderer: its release and hashes of its files, which it may
  // take from the store's remembered facts.
  using Identity = std::function<drawio::Result<std::string>(Store&)>;

  // The cache the environment asks for, or null when it is off. Settings
  // that cannot be read are told and leave it off for this run; so does an
  // identity that cannot be found (the caller tells why, if it needs to).
  static std::unique_ptr<Session> Open(const Identity& identity,
                                       const Store::Say& say);

  Store& GetStore() { return *store_; }
  const std::string& Renderer() const { return renderer_; }

  // The key of a run for one page, from draw.io's export arguments; none
  // when the run cannot be served from the cache (see ExportRequest), the
  // output is a folder, the input cannot be read or lacks the page.
  std::optional<PageJob> ForPage(const std::vector<std::string>& args);

  // The keys of pages of `file` exported in one batch with the arguments
  // `common`, one for each position; none for a position past the last
  // page, and none at all when the batch cannot be cached.
  std::vector<std::optional<Key>> ForBatch(
      const std::string& file, const std::vector<size_t>& positions,
      const std::vector<std::string>& common);

 private:
  Session(std::unique_ptr<Store> store, std::string renderer)
      : store_(std::move(store)), renderer_(std::move(renderer)) {}

  std::unique_ptr<Store> store_;
  std::string renderer_;
};

// Answers --cache-stats and --cache-clear, which each program takes only
// alone: the stats on standard output, one "NAME VALUE" line each (hits,
// misses, entries, size and limit in bytes, the limit 0 for none), or the
// store emptied. They work on PAGECAST_CACHE_DIR even when PAGECAST_CACHE
// turns the cache off. Returns the exit status (0, or 125 with a message
// told when no folder is set or the store cannot be read or cleared), or
// none when `args` is not one of them.
std::optional<int> AnswerCacheOption(const std::vector<std::string>& args,
                                     const Store::Say& say);

}  // namespace pagecast::cache
