#pragma once
// Where the bridge listens. The bridge publishes its port (and its access token) in
// runtime.json in the store directory once its HTTP API is up; the port may change from
// run to run, so every request resolves the address afresh and nothing is cached.
//
// The loopback host is always written as the numeric address 127.0.0.1 (LOOPBACK_HOST), in
// request addresses and in the pairing address printed by the install command alike, so
// that no name resolution or IPv6 preference can send a request elsewhere.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "sys/sys.h"

namespace bridge {

using json = nlohmann::ordered_json;

inline constexpr char LOOPBACK_HOST[] = "127.0.0.1";
// Where the bridge is looked for when it has published nothing.
inline constexpr int FALLBACK_PORT = 8080;
// How long a request waits for runtime.json to appear, and how often it looks.
inline constexpr double DEFAULT_WAIT_SECONDS = 5.0;
inline constexpr double POLL_INTERVAL_SECONDS = 0.25;
// The largest runtime.json read. The bridge writes a port, a 64-character token and a
// process id, under 200 bytes; anything much larger is not the bridge's and is not read,
// since the file is read on every request.
inline constexpr long MAX_RUNTIME_BYTES = 64 * 1024;

// What runtime.json published: the port (0 when absent) and the bearer token ("" when the
// bridge published none).
struct Endpoint {
  int port = 0;
  std::string token;
  bool fallback = false;  // nothing was published: the port is FALLBACK_PORT
};

// The content of the file at `path` when it is a regular file of at most
// MAX_RUNTIME_BYTES; nothing for anything else (missing, a directory, a FIFO, a device,
// too large), decided without blocking and without reading more than the limit.
std::optional<std::string> _read_runtime_text(const std::string& path);

// Reads runtime.json in the store directory once. Any failure (no file, unreadable, not a
// regular file of at most MAX_RUNTIME_BYTES, not JSON, not an object) gives port 0 and no token; a
// token that is not a text of visible ASCII characters is ignored.
Endpoint _read_runtime();

// The "port" member of a parsed runtime.json converted to a whole number: missing or a
// false value (null, false, 0, "", an empty array or object) gives 0; a number is cut
// toward zero; a text must be decimal digits with an optional sign and surrounding blanks;
// true counts as 1. Anything else, or a value beyond the range of int, gives 0.
int _port_from_json(const json& doc);

// The published port of the current store directory, or 0.
int _read_runtime_port();

// The published endpoint; while nothing is published, polls every 0.25 s (through the
// seam's clock and sleep) for up to `wait` seconds, then falls back to port 8080 with no
// token (and `fallback` set).
Endpoint _bridge_endpoint(const sys::Sys& s, double wait = DEFAULT_WAIT_SECONDS);
int _bridge_port(const sys::Sys& s, double wait = DEFAULT_WAIT_SECONDS);

// "http://127.0.0.1:<port>/api" for an empty path, else that base, "/" and the path with
// its leading slashes removed.
std::string _url_for(int port, const std::string& path);
std::string bridge_url(const sys::Sys& s, const std::string& path = "",
                       double wait = DEFAULT_WAIT_SECONDS);

}  // namespace bridge
