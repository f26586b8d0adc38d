#include "secrets.h"

#include <openssl/crypto.h>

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
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace secrets
