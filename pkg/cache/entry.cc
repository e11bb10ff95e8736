/*
 * Packs content into a self-describing record and unpacks it again. DecodeEntry checks from cheap
 * to costly: header size, magic, key, recorded length, and last the hash over the whole content.
 * The first mismatch ends it with an error.
 */
#include "cache/entry.h"

#include <algorithm>
#include <cstring>

namespace pagecast::cache {

using drawio::TextError;

std::string EncodeEntry(const Key& key, std::string_view content) {
  std::string e;
  e.reserve(kEntryHeader + content.size());
  e.append(kEntryMagic);
  e.append(reinterpret_cast<const char*>(key.digest.data()), key.digest.size());
  const uint64_t n = content.size();
  for (int i = 0; i < 8; ++i) {
    // Lowest byte first, whatever the machine's own order: 300 is written as 2c 01 and six zero
    // bytes.
    e += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  const Digest sum = Sha256Of(content);
  e.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  e.append(content);
  return e;
}

bool EntryKey(std::string_view bytes, Key& key) {
  if (bytes.size() < kEntryMagic.size() + key.digest.size()) {
    return false;
  }
  // The magic is skipped, not compared; DecodeEntry does that before it calls here.
  std::memcpy(key.digest.data(), bytes.data() + kEntryMagic.size(),
              key.digest.size());
  return true;
}

drawio::Result<std::string_view> DecodeEntry(std::string_view bytes,
                                             const Key& key) {
  if (bytes.size() < kEntryHeader) {
    return {{},
            TextError("truncated: " + std::to_string(bytes.size()) +
                      " bytes, less than its header")};
  }
  if (bytes.substr(0, kEntryMagic.size()) != kEntryMagic) {
    return {{}, TextError("not a cache entry")};
  }
  Key held;
  if (!EntryKey(bytes, held) || !(held == key)) {
    return {{}, TextError("it holds another key")};
  }
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) {
    // The length starts at 40, after 8 bytes of magic and 32 of key. Without the unsigned cast, a
    // byte of 0x80 or more could sign-extend and set the higher bits.
    n |= static_cast<uint64_t>(
             static_cast<unsigned char>(bytes[40 + static_cast<size_t>(i)]))
         << (8 * i);
  }
  const std::string_view content = bytes.substr(kEntryHeader);
  if (n != content.size()) {
    return {{},
            TextError((n > content.size() ? "truncated: " : "too long: ") +
                      std::to_string(content.size()) + " bytes of content, " +
                      std::to_string(n) + " recorded")};
  }
  const Digest sum = Sha256Of(content);
  if (!std::equal(sum.begin(), sum.end(),
                  reinterpret_cast<const unsigned char*>(bytes.data()) + 48)) {
    return {{}, TextError("its content does not match its checksum")};
  }
  // The result is a view into `bytes`, so the caller must keep that buffer alive while using it.
  return {content, {}};
}

}  // namespace pagecast::cache
