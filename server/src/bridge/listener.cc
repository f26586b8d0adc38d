#include "bridge/listener.h"

#include <arpa/inet.h>

#include <cstdint>
#include <optional>
#include <sstream>

namespace bridge {
namespace {

constexpr char LISTEN_STATE[] = "0A";  // TCP_LISTEN, as the kernel prints it

std::optional<uint32_t> hex32(const std::string& text) {
  if (text.size() != 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                     : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// The kernel prints each 32-bit word of an address as the number that the word's bytes
// (in network order) make on this machine, so the words compare against htonl() values.
bool takes_loopback(const std::string& address) {
  std::vector<uint32_t> words;
  for (size_t i = 0; i < address.size(); i += 8) {
    auto w = hex32(address.substr(i, 8));
    if (!w) return false;
    words.push_back(*w);
  }
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (words.size() == 1) return words[0] == loopback || words[0] == 0;
  if (words.size() != 4 || words[0] != 0 || words[1] != 0) return false;
  if (words[2] == 0 && words[3] == 0) return true;  // ::
  return words[2] == htonl(0xffff) && words[3] == loopback;
}

}  // namespace

std::vector<unsigned> _loopback_listener_uids(const std::string& table, int port) {
  std::vector<unsigned> uids;
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits;
    long long uid = -1;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
      continue;
    }
    size_t colon = local.find(':');
    if (state != LISTEN_STATE || colon == std::string::npos || uid < 0) continue;
    const std::string port_hex = local.substr(colon + 1);
    if (port_hex.size() != 4) continue;
    auto p = hex32("0000" + port_hex);
    if (!p || static_cast<int>(*p) != port || !takes_loopback(local.substr(0, colon))) continue;
    uids.push_back(static_cast<unsigned>(uid));
  }
  return uids;
}

}  // namespace bridge
