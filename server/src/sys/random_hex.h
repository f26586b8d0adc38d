#pragma once
// Secrets and unguessable names: tokens, pairing codes, confirmation states, temporary file
// names. They come from the system's cryptographic source (sys/os.h) rather than a
// library's generator, which would keep state per thread that outlives a finishing thread.
#include <cstddef>
#include <string>

#include "sys/expected.h"

namespace sys {

// `bytes` random bytes in lower-case hexadecimal (twice as many characters), or why the
// system's source could not give them.
Expected<std::string> random_hex(std::size_t bytes);

}  // namespace sys
