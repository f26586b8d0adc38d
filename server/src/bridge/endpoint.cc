#include "bridge/endpoint.h"

#include <cmath>
#include <limits>
#include <optional>

#include "store/location.h"
#include "sys/files.h"

namespace bridge {
namespace {

constexpr char BLANKS[] = " \t\n\r\f\v";

std::optional<int> int_from_text(const std::string& text) {
  size_t first = text.find_first_not_of(BLANKS);
  if (first == std::string::npos) return std::nullopt;
  size_t last = text.find_last_not_of(BLANKS);
  std::string t = text.substr(first, last - first + 1);
  bool negative = false;
  size_t i = 0;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    i = 1;
  }
  if (i == t.size()) return std::nullopt;
  long long value = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    value = value * 10 + (t[i] - '0');
    if (value > std::numeric_limits<int>::max()) return std::nullopt;
  }
  return static_cast<int>(negative ? -value : value);
}

std::optional<int> int_from_number(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<int>::max())) return std::nullopt;
    return static_cast<int>(u);
  }
  if (v.is_number_integer()) {
    auto n = v.get<long long>();
    if (n > std::numeric_limits<int>::max() || n < std::numeric_limits<int>::min()) {
      return std::nullopt;
    }
    return static_cast<int>(n);
  }
  double d = std::trunc(v.get<double>());
  if (!(d <= std::numeric_limits<int>::max() && d >= std::numeric_limits<int>::min())) {
    return std::nullopt;
  }
  return static_cast<int>(d);
}

// The token goes into a request header; a line break in it would let the file's writer add
// headers of its own, so only visible ASCII is taken.
bool header_safe(const std::string& token) {
  for (unsigned char c : token) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

}  // namespace

int _port_from_json(const json& doc) {
  if (!doc.is_object()) return 0;
  auto it = doc.find("port");
  if (it == doc.end()) return 0;
  const json& v = *it;
  std::optional<int> port;
  if (v.is_boolean()) {
    // A boolean converts as the number it stands for, the way every client of runtime.json
    // converts the member, so that all of them read the same port from one file. Taking true
    // as "nothing published" instead would poll and then try port 8080, where some other
    // program may listen; port 1 fails to connect, and the failure shows the file is wrong.
    port = v.get<bool>() ? 1 : 0;
  } else if (v.is_number()) {
    port = int_from_number(v);
  } else if (v.is_string()) {
    // The empty text is a false value, not a text that fails to convert; both give 0.
    port = int_from_text(v.get<std::string>());
  }
  return port.value_or(0);
}

std::optional<std::string> _read_runtime_text(const std::string& path) {
  // sys::read_file opens without waiting and reads only a regular file, so neither a FIFO
  // nor a device such as /dev/zero behind a symbolic link can block the call or feed it
  // without end.
  sys::Expected<std::string> text = sys::read_file(path, MAX_RUNTIME_BYTES);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

Endpoint _read_runtime() {
  std::optional<std::string> text =
      _read_runtime_text(std::string(store::STORE_DIR()) + "/runtime.json");
  if (!text) return {};
  // A half-written file is normal while the bridge is starting: it reads as "not yet".
  json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};
  Endpoint ep;
  ep.port = _port_from_json(doc);
  auto token = doc.find("token");
  if (token != doc.end() && token->is_string() && header_safe(token->get<std::string>())) {
    ep.token = token->get<std::string>();
  }
  return ep;
}

int _read_runtime_port() { return _read_runtime().port; }

Endpoint _bridge_endpoint(const sys::Sys& s, double wait) {
  Endpoint ep = _read_runtime();
  if (ep.port != 0) return ep;
  double deadline = s.monotonic_now() + wait;
  while (wait > 0 && s.monotonic_now() < deadline) {
    s.sleep(POLL_INTERVAL_SECONDS);
    ep = _read_runtime();
    if (ep.port != 0) return ep;
  }
  return {FALLBACK_PORT, "", /*fallback=*/true};
}

int _bridge_port(const sys::Sys& s, double wait) { return _bridge_endpoint(s, wait).port; }

std::string _url_for(int port, const std::string& path) {
  std::string url = "http://" + std::string(LOOPBACK_HOST) + ":" + std::to_string(port) + "/api";
  if (path.empty()) return url;
  size_t start = path.find_first_not_of('/');
  return url + "/" + (start == std::string::npos ? "" : path.substr(start));
}

std::string bridge_url(const sys::Sys& s, const std::string& path, double wait) {
  return _url_for(_bridge_port(s, wait), path);
}

}  // namespace bridge
