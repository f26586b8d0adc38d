#pragma once
// An output stream that writes straight to a file descriptor, for the little text a program
// prints on standard output besides the MCP stream (the installer's report). std::cout would
// do as well, but a file that includes <iostream> makes every start of the program construct
// the standard streams and the locale, a tenth of the server's start-up instructions, for a
// path taken once per installation.
#include <ostream>
#include <streambuf>

namespace sys {

class FdOstream : public std::ostream {
 public:
  explicit FdOstream(int fd);

 private:
  // Unbuffered: each insertion is one write (or more for a partial one), so nothing waits
  // in a buffer for a flush that a failing caller might never reach.
  class Buf : public std::streambuf {
   public:
    explicit Buf(int fd) : fd_(fd) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    int fd_;
  };
  Buf buf_;
};

}  // namespace sys
