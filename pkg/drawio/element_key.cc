/*
 * Draws the point at which long names are hashed, asking the kernel for random bytes without
 * waiting.
 */
#include "drawio/element_key.h"

#include <sys/random.h>
#include <time.h>

namespace pagecast::drawio {

uint64_t ElementKey::DrawPoint() {
  uint64_t x = 0;
  if (::getrandom(&x, sizeof x, GRND_NONBLOCK) != sizeof x) {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    x = static_cast<uint64_t>(ts.tv_nsec) * 0x9e3779b97f4a7c15u ^
        static_cast<uint64_t>(ts.tv_sec);
  }
  // The remainder is at most kPrime - 4, so the point stays below kPrime.
  return (x % (kPrime - 3)) + 2;  // neither 0 nor 1
}

}  // namespace pagecast::drawio
