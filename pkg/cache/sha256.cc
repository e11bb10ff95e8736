#include "pkg/cache/sha256.h"

#include <cstdlib>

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

// EVP with SHA-256 fails only when memory runs out; like an allocation
// that fails, that ends the program rather than giving a wrong digest.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

void Sha256::Add(std::string_view bytes) {
  if (!bytes.empty() &&
      EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) {
    std::abort();
  }
}

Digest Sha256::Finish() {
  Digest d{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), d.data(), &n) != 1 || n != d.size() ||
      EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  return d;
}

Digest Sha256Of(std::string_view bytes) {
  Sha256 h;
  h.Add(bytes);
  return h.Finish();
}

}  // namespace pagecast::cache
