#include "sys/fd_ostream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

std::string drain(int fd) {
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

TEST(FdOstream, WritesWhatIsInsertedAtOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    sys::FdOstream out(fds[1]);
    out << "APP_DIR=" << std::string("/a b") << '\n' << 42 << std::string(5000, 'x');
    EXPECT_TRUE(out.good());
  }
  ::close(fds[1]);
  EXPECT_EQ(drain(fds[0]), "APP_DIR=/a b\n42" + std::string(5000, 'x'));
  ::close(fds[0]);
}

TEST(FdOstream, AFailedWriteMarksTheStreamBad) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  sys::FdOstream out(fd);
  out << "lost";
  EXPECT_TRUE(out.bad());
  ::close(fd);
}

}  // namespace
