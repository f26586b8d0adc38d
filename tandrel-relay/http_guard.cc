/*
 * Screens a request's line and headers before any body is read. check runs its tests in a fixed
 * order (Host, Origin, bearer token for /api, route, body framing, then content type and pairing
 * code) and returns the first Refusal, or nothing when the request may reach its handler. head_for
 * turns the raw target into the decoded path and query parameters that check and route_for match
 * on. count and value look names up without regard to case, and callers use count first so that
 * duplicate headers are refused rather than resolved. Body limits come from Settings and are
 * chosen by path family.
 */
#include "tandrel-relay/http_guard.h"

#include <algorithm>
#include <cctype>

#include "tandrel-relay/pair_page.h"
#include "tandrel-relay/secrets.h"

namespace http_guard {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The media type of a Content-Type value, without parameters, in lower case.
std::string media_type(const std::string& content_type) {
  // Without a ';' the find yields npos and the whole value is kept. Blanks are removed everywhere,
  // so "Multipart/Form-Data ; boundary=x" becomes "multipart/form-data".
  std::string t = content_type.substr(0, content_type.find(';'));
  t.erase(std::remove_if(t.begin(), t.end(), [](unsigned char c) { return std::isspace(c); }),
          t.end());
  return lower(t);
}

Refusal refuse(int status, const std::string& reason) {
  // The reason doubles as the client's body, with a newline added, and as the log line.
  return Refusal{status, "text/plain; charset=utf-8", reason + "\n", reason, {}};
}

bool host_allowed(const std::string& host, int port) {
  std::string h = lower(host);
  std::string p = ":" + std::to_string(port);
  if (h == "127.0.0.1" + p || h == "localhost" + p) return true;
  // Clients leave out the default port.
  return port == 80 && (h == "127.0.0.1" || h == "localhost");
}

// Any Transfer-Encoding is refused, whatever its value. A request with no Content-Length passes as
// one without a body.
std::optional<Refusal> check_body(const Head& req, uint64_t limit) {
  if (count(req.headers, "Transfer-Encoding") > 0) {
    return refuse(411, "chunked bodies are not accepted: send a Content-Length");
  }
  if (count(req.headers, "Content-Type") > 1) return refuse(400, "more than one Content-Type");
  size_t lengths = count(req.headers, "Content-Length");
  if (lengths > 1) return refuse(400, "more than one Content-Length");
  if (lengths == 0) return std::nullopt;
  const std::string v = value(req.headers, "Content-Length");
  // Digits only, so signs and blanks such as "+5" or " 5" are refused. At most 12 digits keeps the
  // value below 10^12, well inside stoull's range.
  if (v.empty() || v.size() > 12 ||
      !std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return refuse(400, "malformed Content-Length");
  }
  size_t length = std::stoull(v);
  // "Content-Length: 0" on a GET still passes.
  if (req.method == "GET" && length > 0) return refuse(400, "a GET request carries no body");
  if (length > limit) {
    return refuse(413, "request body too large (limit " + std::to_string(limit) + " bytes)");
  }
  return std::nullopt;
}

// Called only after check_body has accepted a single, all-digit Content-Length, so stoull sees a
// valid number. It is 0 when the header is absent.
size_t body_length(const Head& req) {
  return count(req.headers, "Content-Length") > 0
             ? std::stoull(value(req.headers, "Content-Length"))
             : 0;
}

std::optional<Refusal> check_token(const Head& req, const std::string& token) {
  // Two Authorization headers count as missing, not invalid.
  if (count(req.headers, "Authorization") != 1) {
    Refusal r = refuse(401, "missing bearer token");
    r.headers.emplace_back("WWW-Authenticate", "Bearer");
    return r;
  }
  const std::string v = value(req.headers, "Authorization");
  const std::string scheme = "bearer ";
  // The scheme is matched without regard to case and with exactly one blank, and the rest is
  // compared to the token in constant time. "Bearer " with nothing after it is too short and is
  // refused.
  if (v.size() <= scheme.size() || lower(v.substr(0, scheme.size())) != scheme ||
      !secrets::equal_constant_time(v.substr(scheme.size()), token)) {
    Refusal r = refuse(401, "invalid bearer token");
    r.headers.emplace_back("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    return r;
  }
  return std::nullopt;
}

// The upload's body streams to disk, so its length must be known before it starts. Its
// boundary is read (and judged) once, where the upload starts.
std::optional<Refusal> check_upload(const Head& req) {
  // The boundary parameter is not judged here; only the media type is compared, with parameters
  // stripped.
  if (count(req.headers, "Content-Length") == 0) {
    return refuse(411, "an upload needs a Content-Length");
  }
  if (media_type(value(req.headers, "Content-Type")) != "multipart/form-data") {
    return refuse(415, "content type must be multipart/form-data");
  }
  return std::nullopt;
}

// Gives -1 for any character that is not a hex digit, which decode uses to leave a bad escape
// alone.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded; a "%" not followed by two hex digits stays as it is.
std::string decode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both following characters must exist and be hex. "a%2Fb" gives "a/b", while "%zz" and a
    // trailing "%4" are copied as they are.
    if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      // Query and form text turn "+" into a blank. Paths keep "+" literally.
      out += (plus_is_blank && c == '+') ? ' ' : c;
    }
  }
  return out;
}

// Lengths are compared first, then each byte is folded with tolower, so "content-length" matches
// "Content-Length".
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

Fields parse_params(std::string_view text) {
  Fields out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Empty pieces are skipped, as in "a=1&&b=2".
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // The split is at the first '=', so "k=a=b" gives the value "a=b" and a bare "k" gets "".
    // Duplicates are kept in order, which lets check count "code" entries.
    out.emplace_back(decode(pair.substr(0, eq), true),
                     eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1), true));
  }
  return out;
}

Head head_for(std::string method, std::string_view target, Fields headers) {
  // The split happens before decoding, so an encoded "%3F" stays part of the path. Parameters are
  // parsed only when a '?' is present.
  size_t q = target.find('?');
  Head h{std::move(method), decode(target.substr(0, q), false), {}, std::move(headers)};
  if (q != std::string_view::npos) h.params = parse_params(target.substr(q + 1));
  return h;
}

size_t count(const Fields& fields, std::string_view name) {
  return static_cast<size_t>(std::count_if(
      fields.begin(), fields.end(), [&](const auto& f) { return same_name(f.first, name); }));
}

// Returns the first match only. Callers that must reject repeats check count beforehand.
std::string value(const Fields& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (same_name(f.first, name)) return f.second;
  }
  return "";
}

std::optional<Route> route_for(const std::string& method, const std::string& path) {
  static const struct {
    const char* method;
    const char* path;
    Route route;
  } routes[] = {
      {"GET", "/api/status", Route::status},
      {"POST", "/api/send", Route::send},
      {"POST", "/api/download", Route::download},
      {"POST", "/api/logout", Route::logout},
      {"GET", "/pair", Route::pair_page},
      {"POST", "/pair", Route::pair_action},
      {"POST", "/pair/import", Route::pair_import},
      {"POST", "/pair/receive", Route::pair_receive},
      {"POST", "/pair/imports/remove", Route::pair_remove},
  };
  for (const auto& r : routes) {
    // The match is exact and case-sensitive on the decoded path, so "/api/status/" and "get" find
    // no route.
    if (method == r.method && path == r.path) return r.route;
  }
  return std::nullopt;
}

std::optional<Refusal> check(const Head& req, const Settings& s) {
  // Host comes first, so no later check answers a request under a foreign name.
  if (count(req.headers, "Host") != 1 || !host_allowed(value(req.headers, "Host"), s.port)) {
    return refuse(403, "Host not allowed: this service answers only to 127.0.0.1:" +
                           std::to_string(s.port) + " and localhost:" + std::to_string(s.port));
  }
  // A browser names the page a request comes from; only our own pages may send one.
  size_t origins = count(req.headers, "Origin");
  if (origins > 1 || (origins == 1 && lower(value(req.headers, "Origin")) !=
                                          "http://" + lower(value(req.headers, "Host")))) {
    return refuse(403, "cross-origin requests are not allowed");
  }

  // "/api" and anything under "/api/" count, but "/apix" does not.
  const bool api = req.path == "/api" || req.path.rfind("/api/", 0) == 0;
  if (api) {
    // The token is checked before the route, so an unknown /api path without a valid token gets
    // 401, not 404 or 405.
    if (auto r = check_token(req, s.token)) return r;
  }
  if (!route_for(req.method, req.path)) {
    std::string allow;
    // Lists the methods that do route this path. PUT /pair gets "Allow: GET, POST", and DELETE
    // /api/send gets "Allow: POST".
    for (const char* m : {"GET", "POST"}) {
      if (route_for(m, req.path)) allow += (allow.empty() ? "" : ", ") + std::string(m);
    }
    if (allow.empty()) return refuse(404, "not found");
    Refusal r = refuse(405, "method not allowed");
    r.headers.emplace_back("Allow", allow);
    return r;
  }
  const bool uploading = req.path == "/pair/import";
  // The receive form and the Remove buttons: small forms that carry the page's token.
  const bool receiving = req.path == "/pair/receive" || req.path == "/pair/imports/remove";
  // The remaining paths (GET and POST /pair) take the smallest limit, max_pair_body.
  if (auto r = check_body(req, api         ? s.max_api_body
                               : uploading ? s.max_upload_body
                               : receiving ? s.max_receive_body
                                           : s.max_pair_body)) {
    return r;
  }
  // A GET has passed; check_body already refused any GET with a body.
  if (req.method != "POST") return std::nullopt;
  // The upload skips the content-type and code checks below; it needs only a length and the
  // multipart type.
  if (uploading) return check_upload(req);

  // Cross-site forms can send only form encodings and text/plain, never JSON; a body-less
  // POST (logout) may come without a content type.
  const bool has_type = count(req.headers, "Content-Type") > 0;
  const std::string type = media_type(value(req.headers, "Content-Type"));
  if (api) {
    // A stated type must be JSON. Without one, only an empty body passes, which is the body-less
    // logout case.
    if (has_type ? type != "application/json" : body_length(req) > 0) {
      return refuse(415, "content type must be application/json");
    }
    return std::nullopt;
  }
  // The receive and remove forms must state the form type. Other form posts may omit it, but any
  // type they do state must be the form type.
  if ((has_type || receiving) && type != "application/x-www-form-urlencoded") {
    return refuse(415, "content type must be application/x-www-form-urlencoded");
  }
  if (receiving) return std::nullopt;
  // The page's action carries the code in its address, checked here; a client may instead
  // send it as a form field, which the handler checks once the (small) body is read.
  const Refusal stale{
      403, "text/html; charset=utf-8", pair_page::stale_code(), "pairing code not valid", {}};
  // Only POST /pair reaches this point. Two code parameters are stale. With none, the body must be
  // non-empty and typed so the handler can find the code in it. With one, a missing or rejecting
  // pairing_code_ok also answers with the stale HTML page.
  const size_t codes = count(req.params, "code");
  if (codes > 1 || (codes == 0 && (body_length(req) == 0 || !has_type))) return stale;
  if (codes == 1 && (!s.pairing_code_ok || !s.pairing_code_ok(value(req.params, "code")))) {
    return stale;
  }
  return std::nullopt;
}

}  // namespace http_guard
