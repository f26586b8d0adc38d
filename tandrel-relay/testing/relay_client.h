#pragma once
// Test support: HTTP to the real tandrel-link on 127.0.0.1, through its API with or without
// its token, or as raw bytes for what no well-behaved client sends. Every step is bounded.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace relay_test {

// An answer of the relay.
struct Response {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header called `name` (any case), or "".
  std::string header(const std::string& name) const;
};

// One request per connection to the relay on 127.0.0.1; nothing when no complete answer
// came within 5 seconds of each step (connecting, sending, reading).
class Client {
 public:
  Client(int port, std::string token) : port_(port), token_(std::move(token)) {}
  std::optional<Response> get(const std::string& target) const;
  // Sends Content-Type only when `content_type` is given.
  std::optional<Response> post(const std::string& target, const std::string& body = "",
                               const std::string& content_type = "") const;

 private:
  int port_;
  std::string token_;  // "" sends no Authorization
};

// Sends `raw` bytes as they are and reads the answer until the peer closes or 3 seconds
// pass without data (a server still waiting for a body it was promised never answers).
std::string raw_exchange(int port, const std::string& raw);

// The status code of a raw HTTP answer, or -1.
int status_of(const std::string& answer);

}  // namespace relay_test
