#include "tandrel-relay/secrets.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "sys/random_hex.h"

namespace secrets {

std::string random_hex(size_t bytes) {
  auto text = sys::random_hex(bytes);
  if (!text) {
    std::fputs("fatal: the random number generator failed\n", stderr);
    std::abort();
  }
  return std::move(*text);
}

bool equal_constant_time(const std::string& a, const std::string& b) {
  // The lengths are not secret (tokens and codes have fixed lengths); the bytes are.
  if (a.size() != b.size()) return false;
  // Every byte is read and the differences gathered without a branch on them, so the time
  // does not tell where the first difference is; volatile keeps the compiler from turning
  // the loop back into an early-exit comparison.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace secrets
