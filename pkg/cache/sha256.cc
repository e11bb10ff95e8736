#include "cache/sha256.h"

namespace pagecast::cache {

std::string HexOf(const Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(d.size() * 2);
  for (const uint8_t b : d) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xf];
  }
  return hex;
}

// The SHA-256 functions cannot fail: they only add to a fixed state.
Sha256::Sha256() : ctx_{} {
  SHA256_Init(&ctx_);
}

void Sha256::Add(std::string_view bytes) {
  SHA256_Update(&ctx_, bytes.data(), bytes.size());
}

Digest Sha256::Finish() {
  Digest d{};
  SHA256_Final(d.data(), &ctx_);
  SHA256_Init(&ctx_);
  return d;
}

Digest Sha256Of(std::string_view bytes) {
  Sha256 h;
  h.Add(bytes);
  return h.Finish();
}

}  // namespace pagecast::cache
