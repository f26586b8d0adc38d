#include "bridge/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace bridge {
namespace {

// A word of an address as the kernel prints it: the number its network-order bytes make
// on this machine.
std::string word(uint32_t host_order) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", htonl(host_order));
  return buf;
}

// One line of the table: `address` already in the kernel's form, `state` as printed.
std::string line(int sl, const std::string& address, int port, const char* state, unsigned uid) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "%4d: %s:%04X %s:0000 %s 00000000:00000000 00:00000000 00000000 %5u        0 "
                "1234 1 0000000000000000 100 0 0 10 0\n",
                sl, address.c_str(), port, std::string(address.size(), '0').c_str(), state, uid);
  return buf;
}

TEST(LoopbackListenerUids, ReadsTheListenersThatTakeLoopbackConnections) {
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  const std::string loopback = word(INADDR_LOOPBACK);
  const std::string any4 = word(INADDR_ANY);
  const std::string any6 = word(0) + word(0) + word(0) + word(0);
  const std::string mapped = word(0) + word(0) + word(0xffff) + loopback;
  const struct {
    const char* name;
    std::string table;
    std::vector<unsigned> uids;
  } cases[] = {
      {"empty table", header, {}},
      {"127.0.0.1", header + line(0, loopback, 8080, "0A", 1000), {1000}},
      {"IPv4 any address", header + line(0, any4, 8080, "0A", 1001), {1001}},
      {"IPv6 any address", header + line(0, any6, 8080, "0A", 1002), {1002}},
      {"IPv4-mapped loopback", header + line(0, mapped, 8080, "0A", 1003), {1003}},
      {"two listeners, two owners",
       header + line(0, loopback, 8080, "0A", 1000) + line(1, any4, 8080, "0A", 1004),
       {1000, 1004}},
      {"another port", header + line(0, loopback, 8081, "0A", 1000), {}},
      {"a connection, not a listener", header + line(0, loopback, 8080, "01", 1000), {}},
      {"another loopback address", header + line(0, word(0x7f000002), 8080, "0A", 1000), {}},
      {"IPv6 loopback (::1) takes no IPv4 connection",
       header + line(0, word(0) + word(0) + word(0) + word(1), 8080, "0A", 1000),
       {}},
      {"a truncated line", header + "   0: " + loopback + ":1F90 00000000:0000 0A\n", {}},
      {"a malformed address", header + line(0, "0100007G", 8080, "0A", 1000), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_loopback_listener_uids(c.table, 8080), c.uids) << c.name;
  }
}

// A listening socket on a free port of the given family and address.
struct Listening {
  explicit Listening(bool ipv6) {
    fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      socklen_t len = sizeof a;
      int off = 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 4) == 0 &&
           getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
      port = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 4) == 0 &&
           getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
      port = ntohs(a.sin_port);
    }
  }
  ~Listening() { close(fd); }
  int fd = -1;
  int port = 0;
  bool ok = false;
};

TEST(ListenerBelongsTo, ReadsTheOwnerOfARealListener) {
  const unsigned me = static_cast<unsigned>(getuid());
  for (bool ipv6 : {false, true}) {
    Listening l(ipv6);
    ASSERT_TRUE(l.ok) << "ipv6 " << ipv6;
    EXPECT_TRUE(_listener_belongs_to(l.port, me)) << "ipv6 " << ipv6;
    EXPECT_FALSE(_listener_belongs_to(l.port, me + 1)) << "ipv6 " << ipv6;
  }
  int closed = 0;
  {
    Listening l(false);
    closed = l.port;
  }
  EXPECT_FALSE(_listener_belongs_to(closed, me)) << "nothing listens";
}

}  // namespace
}  // namespace bridge
