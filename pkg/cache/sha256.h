#pragma once

// SHA-256 from OpenSSL's EVP interface, fed piece by piece: the hash of
// the cache's keys, of its entries' content and of the renderer's files.

#include <array>
#include <cstdint>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <string_view>

namespace pagecast::cache {

using Digest = std::array<uint8_t, 32>;

// The 64 lower-case hexadecimal digits of `d`.
std::string HexOf(const Digest& d);

class Sha256 {
 public:
  Sha256();
  void Add(std::string_view bytes);
  // The digest of everything added; the hash starts again afterwards.
  Digest Finish();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The digest of `bytes` at once.
Digest Sha256Of(std::string_view bytes);

}  // namespace pagecast::cache
