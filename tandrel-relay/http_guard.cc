#include "http_guard.h"

#include <algorithm>
#include <cctype>

#include "pair_page.h"
#include "secrets.h"

namespace http_guard {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The media type of a Content-Type value, without parameters, in lower case.
std::string media_type(const std::string& content_type) {
  std::string t = content_type.substr(0, content_type.find(';'));
  t.erase(std::remove_if(t.begin(), t.end(), [](unsigned char c) { return std::isspace(c); }),
          t.end());
  return lower(t);
}

Refusal refuse(int status, const std::string& reason) {
  return Refusal{status, "text/plain; charset=utf-8", reason + "\n", reason, {}};
}

bool host_allowed(const std::string& host, int port) {
  std::string h = lower(host);
  std::string p = ":" + std::to_string(port);
  if (h == "127.0.0.1" + p || h == "localhost" + p) return true;
  // Clients leave out the default port.
  return port == 80 && (h == "127.0.0.1" || h == "localhost");
}

std::optional<Refusal> check_body(const httplib::Request& req, size_t limit) {
  if (req.has_header("Transfer-Encoding")) {
    return refuse(411, "chunked bodies are not accepted: send a Content-Length");
  }
  if (req.get_header_value_count("Content-Type") > 1)
    return refuse(400, "more than one Content-Type");
  size_t lengths = req.get_header_value_count("Content-Length");
  if (lengths > 1) return refuse(400, "more than one Content-Length");
  if (lengths == 0) return std::nullopt;
  const std::string v = req.get_header_value("Content-Length");
  if (v.empty() || v.size() > 12 ||
      !std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return refuse(400, "malformed Content-Length");
  }
  size_t length = std::stoull(v);
  if (req.method == "GET" && length > 0) return refuse(400, "a GET request carries no body");
  if (length > limit) {
    return refuse(413, "request body too large (limit " + std::to_string(limit) + " bytes)");
  }
  return std::nullopt;
}

size_t body_length(const httplib::Request& req) {
  return req.has_header("Content-Length") ? std::stoull(req.get_header_value("Content-Length")) : 0;
}

std::optional<Refusal> check_token(const httplib::Request& req, const std::string& token) {
  if (req.get_header_value_count("Authorization") != 1) {
    Refusal r = refuse(401, "missing bearer token");
    r.headers.emplace_back("WWW-Authenticate", "Bearer");
    return r;
  }
  const std::string v = req.get_header_value("Authorization");
  const std::string scheme = "bearer ";
  if (v.size() <= scheme.size() || lower(v.substr(0, scheme.size())) != scheme ||
      !secrets::equal_constant_time(v.substr(scheme.size()), token)) {
    Refusal r = refuse(401, "invalid bearer token");
    r.headers.emplace_back("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    return r;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Route> route_for(const std::string& method, const std::string& path) {
  static const struct {
    const char* method;
    const char* path;
    Route route;
  } routes[] = {
      {"GET", "/api/status", Route::status},      {"POST", "/api/send", Route::send},
      {"POST", "/api/download", Route::download}, {"POST", "/api/logout", Route::logout},
      {"GET", "/pair", Route::pair_page},         {"POST", "/pair", Route::pair_action},
  };
  for (const auto& r : routes) {
    if (method == r.method && path == r.path) return r.route;
  }
  return std::nullopt;
}

std::optional<Refusal> check(const httplib::Request& req, const Settings& s) {
  if (req.get_header_value_count("Host") != 1 ||
      !host_allowed(req.get_header_value("Host"), s.port)) {
    return refuse(403, "Host not allowed: this service answers only to 127.0.0.1:" +
                           std::to_string(s.port) + " and localhost:" + std::to_string(s.port));
  }
  // A browser names the page a request comes from; only our own pages may send one.
  size_t origins = req.get_header_value_count("Origin");
  if (origins > 1 || (origins == 1 && lower(req.get_header_value("Origin")) !=
                                          "http://" + lower(req.get_header_value("Host")))) {
    return refuse(403, "cross-origin requests are not allowed");
  }

  const bool api = req.path == "/api" || req.path.rfind("/api/", 0) == 0;
  if (api) {
    if (auto r = check_token(req, s.token)) return r;
  }
  if (!route_for(req.method, req.path)) {
    std::string allow;
    for (const char* m : {"GET", "POST"}) {
      if (route_for(m, req.path)) allow += (allow.empty() ? "" : ", ") + std::string(m);
    }
    if (allow.empty()) return refuse(404, "not found");
    Refusal r = refuse(405, "method not allowed");
    r.headers.emplace_back("Allow", allow);
    return r;
  }
  if (auto r = check_body(req, api ? s.max_api_body : s.max_pair_body)) return r;
  if (req.method != "POST") return std::nullopt;

  // Cross-site forms can send only form encodings and text/plain, never JSON; a body-less
  // POST (logout) may come without a content type.
  const bool has_type = req.has_header("Content-Type");
  const std::string type = media_type(req.get_header_value("Content-Type"));
  if (api) {
    if (has_type ? type != "application/json" : body_length(req) > 0) {
      return refuse(415, "content type must be application/json");
    }
    return std::nullopt;
  }
  if (has_type && type != "application/x-www-form-urlencoded") {
    return refuse(415, "content type must be application/x-www-form-urlencoded");
  }
  // The page's action carries the code in its address, checked here; a client may instead
  // send it as a form field, which the handler checks once the (small) body is read.
  const Refusal stale{
      403, "text/html; charset=utf-8", pair_page::stale_code(), "pairing code not valid", {}};
  const size_t codes = req.get_param_value_count("code");
  if (codes > 1 || (codes == 0 && (body_length(req) == 0 || !has_type))) return stale;
  if (codes == 1 && (!s.pairing_code_ok || !s.pairing_code_ok(req.get_param_value("code")))) {
    return stale;
  }
  return std::nullopt;
}

}  // namespace http_guard
