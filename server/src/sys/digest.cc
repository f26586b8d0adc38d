#include "sys/digest.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <nettle/version.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "sys/files.h"
#include "sys/text.h"

namespace fs = std::filesystem;

namespace sys {
namespace {

std::string _final(sha256_ctx& ctx) {
  std::uint8_t digest[SHA256_DIGEST_SIZE];
#if NETTLE_VERSION_MAJOR >= 4
  sha256_digest(&ctx, digest);
#else
  sha256_digest(&ctx, sizeof digest, digest);
#endif
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace

std::string sha256(std::string_view bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  return _final(ctx);
}

std::string sha256_hex(std::string_view bytes) { return hex(sha256(bytes)); }

Expected<std::optional<std::string>> sha256_file_hex(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>();
    return Unexpected{errno_message("cannot read " + path.string(), err)};
  }
  const ClosedAtEnd closer{fd};
  sha256_ctx ctx;
  sha256_init(&ctx);
  std::vector<std::uint8_t> buf(DIGEST_CHUNK_BYTES);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return Unexpected{errno_message("cannot read " + path.string(), err)};
    }
    if (n == 0) break;
    sha256_update(&ctx, static_cast<std::size_t>(n), buf.data());
  }
  return std::optional<std::string>(hex(_final(ctx)));
}

// Written out rather than taken from Nettle's encoder: a dozen lines, with the exact form the
// callers rely on (standard alphabet, padding, no line breaks) in plain view.
std::string base64(std::string_view bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 |
                            static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace sys
