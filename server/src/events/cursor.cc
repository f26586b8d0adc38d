#include "events/cursor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sys/digest.h"
#include "sys/random_hex.h"
#include "sys/text.h"

namespace events {
namespace {

constexpr std::size_t KEY_HEX_DIGITS = 64;
constexpr std::size_t SEAL_HEX_DIGITS = 32;

std::optional<std::string> read_key_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.size() != KEY_HEX_DIGITS ||
      text.find_first_not_of("0123456789abcdef") != std::string::npos)
    return std::nullopt;
  return text;
}

}  // namespace

sys::Expected<CursorKey> store_key(const std::filesystem::path& store_dir) {
  const std::filesystem::path path = store_dir / KEY_FILE;
  if (auto text = read_key_file(path)) return CursorKey{*text};
  auto fresh = sys::random_hex(KEY_HEX_DIGITS / 2);
  if (!fresh) return sys::Unexpected{"cannot make the events key: " + fresh.error()};
  const std::filesystem::path temp =
      store_dir / (std::string(KEY_FILE) + "." + fresh->substr(0, 8));
  {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
      return sys::Unexpected{"cannot write " + temp.string() + ": " + std::strerror(errno)};
    std::string line = *fresh + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok) {
      ::unlink(temp.c_str());
      return sys::Unexpected{"cannot write " + temp.string()};
    }
  }
  // link() never replaces: of two servers making the key at once, one wins, and both then
  // read the winner's.
  int rc = ::link(temp.c_str(), path.c_str());
  int err = errno;
  ::unlink(temp.c_str());
  if (rc != 0 && err != EEXIST)
    return sys::Unexpected{"cannot create " + path.string() + ": " + std::strerror(err)};
  if (auto text = read_key_file(path)) return CursorKey{*text};
  return sys::Unexpected{path.string() + " is not an events key"};
}

std::string seal(const CursorKey& key, const std::string& feed, const std::string& payload) {
  return payload + "." +
         sys::hex(sys::hmac_sha256(key.bytes, feed + "\n" + payload)).substr(0, SEAL_HEX_DIGITS);
}

std::optional<std::string> unseal(const CursorKey& key, const std::string& feed,
                                  const std::string& cursor) {
  auto dot = cursor.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string payload = cursor.substr(0, dot);
  // Compared in constant time, so that a client trying cursors learns nothing from how long
  // a refusal took.
  if (!sys::equal_secret(seal(key, feed, payload), cursor)) return std::nullopt;
  return payload;
}

}  // namespace events
