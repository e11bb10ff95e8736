#pragma once

// SHA-256 from OpenSSL's libcrypto, fed piece by piece: the hash of the
// cache's keys, of its entries' content and of the renderer's files.
//
// It uses libcrypto's own SHA-256 functions rather than EVP: EVP in
// OpenSSL 3 first sets up its provider and registers every algorithm's
// names, which costs more than the rest of a cache hit together, and a hit
// is a program that lives for a few milliseconds. The functions are
// deprecated in OpenSSL 3 in favour of EVP, not removed; the digest is the
// same.

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <array>
#include <cstdint>
#include <openssl/sha.h>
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
  SHA256_CTX ctx_;
};

// The digest of `bytes` at once.
Digest Sha256Of(std::string_view bytes);

}  // namespace pagecast::cache
