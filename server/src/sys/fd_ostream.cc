#include "sys/fd_ostream.h"

#include <unistd.h>

#include <cerrno>

namespace sys {

FdOstream::FdOstream(int fd) : std::ostream(nullptr), buf_(fd) { rdbuf(&buf_); }

FdOstream::Buf::int_type FdOstream::Buf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize FdOstream::Buf::xsputn(const char* s, std::streamsize n) {
  std::streamsize done = 0;
  while (done < n) {
    ssize_t w = ::write(fd_, s + done, static_cast<size_t>(n - done));
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += w;
  }
  return done;
}

}  // namespace sys
