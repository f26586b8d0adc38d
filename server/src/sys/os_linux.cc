#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace sys::os
