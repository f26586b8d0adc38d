#pragma once
// One HTTP request to the bridge: the address and token resolved afresh, every wait
// bounded, and every outcome a value. The only code of the server that talks HTTP.
#include <cstdint>
#include <optional>
#include <string>

#include "bridge/endpoint.h"
#include "sys/expected.h"
#include "sys/sys.h"

namespace bridge {

// Time limits of one request, in seconds.
struct Limits {
  double connect_seconds;  // establishing the connection
  double wait_seconds;     // each wait for data, and each write
  // The whole exchange from connecting to the last byte of the answer. Enforced here
  // rather than by the per-wait limit, which a peer sending a byte now and then resets.
  double total_seconds;

  // The same limit for connecting, for each wait and for the whole exchange.
  static constexpr Limits uniform(double seconds) { return {seconds, seconds, seconds}; }
};

// Limits of the send and download requests. The bridge answers a send only once WhatsApp
// has taken the upload, and a download once the file is saved, so a large video may keep
// it silent for minutes: ten minutes covers a 2 GB upload at about 30 Mbit/s. The bridge
// is on this machine, so a connection that takes more than five seconds is not coming.
inline constexpr Limits TRANSFER_LIMITS{
    .connect_seconds = 5, .wait_seconds = 600, .total_seconds = 600};

// The largest answer read from the bridge. Its answers are small JSON objects or one line
// of text; the pairing page, the largest thing it serves, is not read through here. A
// peer sending more is not the bridge, and what it sends must not grow our memory.
inline constexpr uint32_t MAX_RESPONSE_HEADER_BYTES = 16 * 1024;
inline constexpr uint64_t MAX_RESPONSE_BODY_BYTES = 1024 * 1024;
// How much of an answer's body is quoted into a tool result or a diagnostic line: enough
// for any message of the bridge's own, short enough for one readable line.
inline constexpr size_t MAX_QUOTED_BODY_BYTES = 500;

enum class Method { get, post };

struct HttpReply {
  int status = 0;
  std::string body;
};

// Either the bridge's answer (any status) or, when no complete answer came, the reason.
using HttpOutcome = sys::Expected<HttpReply>;

// `body` as it is when it has at most MAX_QUOTED_BODY_BYTES bytes; else its beginning, cut
// at a character boundary, and "... (<n> bytes in all)".
std::string quoted_body(const std::string& body);

// Sends `method` to bridge_url(path, wait) with the bearer token when runtime.json carries
// one. A `body` goes out as JSON with content type application/json; without one, a POST
// has an empty body. Waiting for runtime.json (up to `wait`) comes before `limits` start.
// An answer over MAX_RESPONSE_HEADER_BYTES or MAX_RESPONSE_BODY_BYTES is an error. With
// nothing published, port 8080 is used only when its listener belongs to this user;
// otherwise the outcome is that of a bridge that is down.
HttpOutcome request(const sys::Sys& s, Method method, const std::string& path,
                    const std::optional<json>& body, const Limits& limits,
                    double wait = DEFAULT_WAIT_SECONDS);

}  // namespace bridge
