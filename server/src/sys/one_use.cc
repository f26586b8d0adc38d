#include "sys/one_use.h"

#include <stdexcept>

#include "sys/digest.h"
#include "sys/random_hex.h"

namespace sys {

// The kernel's source: nothing to seed, and no generator kept per thread that a tool-call
// thread still finishing at exit would leave behind.
std::string _draw_one_use_token() {
  auto token = random_hex(ONE_USE_TOKEN_BYTES);
  if (!token) throw std::runtime_error("Could not draw random bytes for the confirmation");
  return std::move(*token);
}

std::string _one_use_key(const std::string& token) { return sha256(token); }

bool _same_digest(const std::string& issued, const std::string& digest) {
  return equal_secret(issued, digest);
}

}  // namespace sys
