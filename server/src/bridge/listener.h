#pragma once
// Who listens where a connection to 127.0.0.1:<port> arrives. With nothing published, the
// server falls back to port 8080, where any local user may listen; it sends there only
// when the listener is this user's own.
#include <string>
#include <vector>

namespace bridge {

// The owners (user ids) of the listening sockets in `table`, the text of Linux's
// /proc/net/tcp or /proc/net/tcp6, that take connections to 127.0.0.1:`port`: those
// bound to 127.0.0.1, to the IPv4 any address, to the IPv6 any address (dual-stack) or to
// ::ffff:127.0.0.1. Lines that do not parse are skipped.
std::vector<unsigned> _loopback_listener_uids(const std::string& table, int port);

// Whether something listens for 127.0.0.1:`port` and every such listener belongs to
// `uid`. False whenever that cannot be established. One definition per OS.
bool _listener_belongs_to(int port, unsigned uid);

}  // namespace bridge
