#pragma once

// The layout of one entry of the store: what it holds is checked before it
// is trusted, since a store is shared, restored from CI caches and may be
// cut short by a full disk or a killed writer.
//
//   8 bytes   "PCCACHE1"
//   32 bytes  the key
//   8 bytes   the content's length, little-endian
//   32 bytes  SHA-256 of the content
//   the content

#include <cstdint>
#include <string>
#include <string_view>

#include "cache/key.h"
#include "drawio/error.h"

namespace pagecast::cache {

constexpr std::string_view kEntryMagic = "PCCACHE1";
constexpr size_t kEntryHeader = 8 + 32 + 8 + 32;

std::string EncodeEntry(const Key& key, std::string_view content);

// The content of an entry read back as `bytes`, when they are a whole,
// sound entry for `key`; otherwise an error that says what is wrong
// (truncated, another key, a checksum that does not match).
drawio::Result<std::string_view> DecodeEntry(std::string_view bytes,
                                             const Key& key);

// The key an entry says it holds, read from its header without checking
// the rest; false when `bytes` are too short to have one.
bool EntryKey(std::string_view bytes, Key& key);

}  // namespace pagecast::cache
