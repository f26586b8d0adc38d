#include "sys/digest.h"

#include <fcntl.h>
#include <nettle/base64.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>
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

std::string hmac_sha256(std::string_view key, std::string_view message) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), reinterpret_cast<const std::uint8_t*>(key.data()));
  hmac_sha256_update(&ctx, message.size(), reinterpret_cast<const std::uint8_t*>(message.data()));
  std::uint8_t digest[SHA256_DIGEST_SIZE];
#if NETTLE_VERSION_MAJOR >= 4
  hmac_sha256_digest(&ctx, digest);
#else
  hmac_sha256_digest(&ctx, sizeof digest, digest);
#endif
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string base64(std::string_view bytes) {
  std::string out(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
  base64_encode_raw(out.data(), bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  return out;
}

bool equal_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && memeql_sec(a.data(), b.data(), a.size()) != 0;
}

}  // namespace sys
