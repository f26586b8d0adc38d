#include "sys/random_hex.h"

#include <cerrno>
#include <cstring>

#include "sys/os.h"
#include "sys/text.h"

namespace sys {

Expected<std::string> random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (bytes > 0 && !os::random_bytes(raw.data(), raw.size())) {
    return Unexpected{std::string("the system's random source failed: ") + std::strerror(errno)};
  }
  return hex(raw);
}

}  // namespace sys
