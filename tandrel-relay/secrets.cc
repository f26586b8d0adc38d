#include "tandrel-relay/secrets.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "sys/digest.h"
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
  return sys::equal_secret(a, b);
}

}  // namespace secrets
