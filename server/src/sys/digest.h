#pragma once
// SHA-256 digests, HMAC, Base64 and the comparison of secrets, the little of cryptography both
// programs need: checking that an installed bridge is the bundled one, stable names derived
// from content, sealed cursors, tokens, and data URLs, all from Nettle. The
// digest comes from Nettle: a few kilobytes linked, no tables of pointers for the loader to
// relocate at every start as a general crypto library brings, and the processor's SHA
// instructions where it has them. The packaged server digests the bundled and the installed
// bridge (megabytes each) at every start; a portable C digest takes five times as long.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sys/expected.h"

namespace sys {

// Files are digested this many bytes at a time, so any size takes the same memory.
inline constexpr std::size_t DIGEST_CHUNK_BYTES = 65536;

// The 32 bytes of the SHA-256 digest of `bytes`.
std::string sha256(std::string_view bytes);

// The same digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The SHA-256 digest of a file's content in lower-case hexadecimal, or nullopt when there is
// no such file (neither it nor a directory above it exists). Fails with "cannot read <path>:
// <reason>" when it exists but cannot be opened or read.
Expected<std::optional<std::string>> sha256_file_hex(const std::filesystem::path& path);

// The 32 bytes of HMAC-SHA-256 (RFC 2104) of `message` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view message);

// Standard Base64 (RFC 4648, '+' and '/', padded with '='), on one line.
std::string base64(std::string_view bytes);

// Whether two secrets are equal, in a time that tells nothing of where they differ. Their
// lengths are not secret (tokens and codes have fixed lengths): unequal lengths answer false.
bool equal_secret(std::string_view a, std::string_view b);

}  // namespace sys
