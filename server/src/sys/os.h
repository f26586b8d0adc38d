#pragma once
// The few calls whose form differs between the operating systems we build for, one file
// per OS behind this header (os_linux.cc, os_darwin.cc), chosen by the build. Everything
// else we use is POSIX and the same on both.
#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <filesystem>

namespace sys::os {

// The real path (symbolic links resolved) of the running executable. Throws
// std::system_error when the system cannot say.
std::filesystem::path executable_path();

// pipe(2) with both ends closed on exec. Returns 0, or -1 with errno set.
int pipe_cloexec(int fds[2]);

// socket(2) closed on exec, for loopback peers. Returns the descriptor, or -1 with errno.
int socket_cloexec(int domain, int type);

// send(2) that reports a closed peer as EPIPE instead of raising SIGPIPE.
long send_no_signal(int fd, const void* data, unsigned long size);

// A file's access and modification times, to the nanosecond.
timespec access_time(const struct stat& st);
timespec modify_time(const struct stat& st);

// Fills `out` with `size` bytes from the system's cryptographic random source. Returns false
// (errno set) when the source cannot give them.
bool random_bytes(void* out, std::size_t size);

}  // namespace sys::os
