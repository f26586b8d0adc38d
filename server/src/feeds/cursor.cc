#include "feeds/cursor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/digest.h"
#include "sys/files.h"
#include "sys/random_hex.h"
#include "sys/text.h"

namespace feeds {
namespace {

constexpr std::size_t KEY_HEX_DIGITS = 64;
constexpr std::size_t SEAL_HEX_DIGITS = 32;

// What a key file holds: the key in hex and a line break (one written by hand may lack it).
constexpr std::size_t KEY_FILE_BYTES = KEY_HEX_DIGITS + 1;

// The key in `path`; nothing when there is no file; an error when there is one that is not a
// key. Read as runtime.json is: opening never waits and never follows a link, and only a
// regular file no larger than a key file is read, so a FIFO, a device or a huge file in its
// place neither blocks the read nor makes it grow.
sys::Expected<std::optional<std::string>> read_key_file(const std::filesystem::path& path) {
  auto not_a_key = [&](const std::string& why) {
    return sys::Unexpected{"the events key " + path.string() + " " + why +
                           "; remove it and a new key is made (cursors handed out before then "
                           "no longer open)"};
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<std::string>();
    if (err == ELOOP) return not_a_key("is a symbolic link");
    return sys::Unexpected{sys::errno_message("cannot open the events key " + path.string(), err)};
  }
  const sys::ClosedAtEnd closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return sys::Unexpected{
        sys::errno_message("cannot read the events key " + path.string(), errno)};
  if (!S_ISREG(st.st_mode)) return not_a_key("is not a regular file");
  if (st.st_size != static_cast<off_t>(KEY_FILE_BYTES) &&
      st.st_size != static_cast<off_t>(KEY_HEX_DIGITS))
    return not_a_key("is " + std::to_string(st.st_size) + " bytes, not the " +
                     std::to_string(KEY_FILE_BYTES) + " of a key");
  char buf[KEY_FILE_BYTES + 1];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return sys::Unexpected{
          sys::errno_message("cannot read the events key " + path.string(), errno)};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string text(buf, got);
  if (text.size() == KEY_FILE_BYTES && text.back() == '\n') text.pop_back();
  if (text.size() != KEY_HEX_DIGITS ||
      text.find_first_not_of("0123456789abcdef") != std::string::npos)
    return not_a_key("does not hold a key (" + std::to_string(KEY_HEX_DIGITS) +
                     " hexadecimal digits)");
  return std::optional<std::string>(text);
}

}  // namespace

sys::Expected<CursorKey> store_key(const std::filesystem::path& store_dir) {
  const std::filesystem::path path = store_dir / KEY_FILE;
  auto existing = read_key_file(path);
  if (!existing) return sys::Unexpected{existing.error()};
  if (*existing) return CursorKey{**existing};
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
  auto made = read_key_file(path);
  if (!made) return sys::Unexpected{made.error()};
  if (*made) return CursorKey{**made};
  return sys::Unexpected{"the events key " + path.string() + " vanished as it was made"};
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

}  // namespace feeds
