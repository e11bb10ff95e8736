#pragma once

// The cache's settings from the environment:
//   PAGECAST_CACHE_DIR=DIR      turns the cache on, with its store in DIR;
//   PAGECAST_CACHE=off          turns it off even then (also 0, no, false;
//                               on, 1, yes, true or empty leave it on);
//   PAGECAST_CACHE_MAX_SIZE=N   the bound of the store in bytes, with an
//                               optional suffix K, M or G (powers of 1024);
//                               0 for none; default 1 GiB;
//   PAGECAST_CACHE_SHARED=1     a store that other users may write is used
//                               (store_folder.h); 0 or unset: refused.
// A value that cannot be read is an error that names the variable; the
// programs then export without the cache.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "drawio/error.h"

namespace pagecast::cache {

constexpr uint64_t kDefaultMaxSize = uint64_t{1} << 30;

struct Settings {
  bool enabled = false;  // a folder is set and the cache is not turned off
  std::string dir;       // PAGECAST_CACHE_DIR, even when turned off
  uint64_t maxSize = kDefaultMaxSize;  // 0: no bound
  bool shared = false;                 // PAGECAST_CACHE_SHARED=1
};

// Looks up an environment variable: null when it is not set.
using Lookup = std::function<const char*(const char*)>;

drawio::Result<Settings> ReadSettings(const Lookup& lookup);

// The process's own environment.
drawio::Result<Settings> ReadSettings();

// "512", "64K", "10m", "1G": bytes.
drawio::Result<uint64_t> ParseSize(std::string_view text);

}  // namespace pagecast::cache
