#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "bridge/listener.h"

namespace bridge {
namespace {

// /proc/net/tcp takes 150 bytes a socket: this is room for about 200,000 sockets, and a
// machine with more is answered "not established" rather than read without end.
constexpr size_t MAX_TABLE_BYTES = 32 * 1024 * 1024;

// Appends the table's text to `out`; false when it cannot be read whole within the limit.
bool read_table(const char* path, std::string& out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;  // no IPv6 on this machine: nothing listens there
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0 || out.size() + static_cast<size_t>(n) > MAX_TABLE_BYTES) {
      ok = false;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool _listener_belongs_to(int port, unsigned uid) {
  std::vector<unsigned> owners;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::string table;
    if (!read_table(path, table)) return false;
    for (unsigned owner : _loopback_listener_uids(table, port)) owners.push_back(owner);
  }
  if (owners.empty()) return false;
  for (unsigned owner : owners) {
    if (owner != uid) return false;
  }
  return true;
}

}  // namespace bridge
