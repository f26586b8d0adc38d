#pragma once
// The safety checks every request passes before its body is read. Any local user can
// connect to a loopback port and any web page the user opens can send requests to it, so
// a request must name our address in Host (no DNS rebinding), carry no foreign Origin,
// carry the bearer token for /api, frame its body with a bounded Content-Length, and use
// a content type no cross-site form can produce. The one exception is the pairing page's
// upload of chat exports, a multipart form any site can send too: for it, our Origin and
// the page's token (the body's first part, checked as the body streams in) both count. The
// simulated account's receive form is a small form-encoded body that must carry the page's
// token too; its handler checks it once the body is in.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "import/importer.h"

namespace http_guard {

enum class Route {
  status,
  send,
  download,
  logout,
  pair_page,
  pair_action,
  pair_import,
  pair_receive,
  pair_remove
};

struct Settings {
  int port = 0;
  std::string token;
  size_t max_api_body = 64 * 1024;  // JSON with a message text and a path or two
  size_t max_pair_body = 1024;      // the link action's form carries a code at most
  // The simulated account's receive form: a token, a contact and a text of at most
  // receiving::MAX_TEXT_BYTES, which form encoding may triple.
  size_t max_receive_body = 16 * 1024;
  uint64_t max_upload_body = importer::MAX_UPLOAD_BYTES;  // chat exports from the page
  // Whether a link action's code is the armed one (compared in constant time).
  std::function<bool(const std::string& code)> pairing_code_ok;
};

struct Refusal {
  int status = 403;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;    // what the client reads
  std::string reason;  // one line for the log
  std::vector<std::pair<std::string, std::string>> headers;
};

// Headers sent with every answer: nothing is cached, sniffed, framed or scripted.
inline constexpr std::pair<const char*, const char*> RESPONSE_HEADERS[] = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy",
     "default-src 'none'; img-src data:; style-src 'unsafe-inline'; form-action 'self'; "
     "frame-ancestors 'none'; base-uri 'none'"},
    // Not "no-referrer": with it, browsers send "Origin: null" even from our own page.
    {"Referrer-Policy", "same-origin"},
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// A request's line and headers as the guard sees them, before the body is read.
struct Head {
  std::string method;
  std::string path;  // percent-decoded, without the query
  Fields params;     // of the query, decoded
  Fields headers;    // names as sent; compared without regard to case
};

// The request line's target split into a decoded path and decoded query parameters.
Head head_for(std::string method, std::string_view target, Fields headers);

// The name=value pairs of a query or of a form-encoded body, decoded ("+" is a blank).
Fields parse_params(std::string_view text);

// How many entries of `fields` are called `name` (any case), and the first one's value
// ("" when none).
size_t count(const Fields& fields, std::string_view name);
std::string value(const Fields& fields, std::string_view name);

// The route a method and path name; nothing for anything else.
std::optional<Route> route_for(const std::string& method, const std::string& path);

// Nothing when `req` (its request line and headers; the body is not read yet) may go on
// to its handler, else the answer that refuses it.
std::optional<Refusal> check(const Head& req, const Settings& s);

}  // namespace http_guard
