#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "sys/os.h"

namespace sys::os {

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::system_error(ec, "reading /proc/self/exe");
  return p;
}

int pipe_cloexec(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

int socket_cloexec(int domain, int type) { return ::socket(domain, type | SOCK_CLOEXEC, 0); }

long send_no_signal(int fd, const void* data, unsigned long size) {
  return ::send(fd, data, size, MSG_NOSIGNAL);
}

timespec access_time(const struct stat& st) { return st.st_atim; }
timespec modify_time(const struct stat& st) { return st.st_mtim; }

bool random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace sys::os
