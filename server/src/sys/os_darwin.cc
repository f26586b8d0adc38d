#include <fcntl.h>
#include <mach-o/dyld.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "sys/os.h"

namespace sys::os {
namespace {

// Not atomic as Linux's flags are: a child that another thread spawns in between may
// inherit the descriptor.
int _set_cloexec(int fd) {
  if (fd < 0) return fd;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

std::filesystem::path executable_path() {
  // The first call tells the size it needs; the path may hold symbolic links and "..".
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "_NSGetExecutablePath");
  }
  buf.resize(buf.find('\0'));
  return std::filesystem::canonical(buf);
}

int pipe_cloexec(int fds[2]) {
  if (::pipe(fds) != 0) return -1;
  if (_set_cloexec(fds[0]) < 0) {
    ::close(fds[1]);
    return -1;
  }
  if (_set_cloexec(fds[1]) < 0) {
    ::close(fds[0]);
    return -1;
  }
  return 0;
}

int socket_cloexec(int domain, int type) {
  int fd = _set_cloexec(::socket(domain, type, 0));
  if (fd >= 0) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  }
  return fd;
}

// Sockets made by socket_cloexec already refuse SIGPIPE (SO_NOSIGPIPE); macOS has no
// per-call flag.
long send_no_signal(int fd, const void* data, unsigned long size) {
  return ::send(fd, data, size, 0);
}

timespec access_time(const struct stat& st) { return st.st_atimespec; }
timespec modify_time(const struct stat& st) { return st.st_mtimespec; }

bool random_bytes(void* out, std::size_t size) {
  ::arc4random_buf(out, size);  // never fails on macOS
  return true;
}

}  // namespace sys::os
