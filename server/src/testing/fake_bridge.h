#pragma once
// Test stand-ins for the bridge: a loopback HTTP server that records every request and
// answers as the test says, a peer that accepts connections and never answers, and one
// that answers what no honest bridge would. They publish themselves through a StoreDir.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/store_dir.h"

namespace test_support {

struct Recorded {
  std::string method;
  std::string path;
  std::string content_type;
  std::string authorization;  // "" when the request had none
  std::string body;
  nlohmann::ordered_json json_body;  // null when the body is not JSON
};

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // When set, the body goes out one byte at a time with this many seconds between bytes.
  double trickle_interval = 0;
};

// An HTTP server on 127.0.0.1 at an ephemeral port, answering every request with `answer`.
class Bridge {
 public:
  explicit Bridge(Answer answer = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  int port() const { return port_; }
  void set_answer(Answer answer);
  std::vector<Recorded> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A listening socket on 127.0.0.1 that is never accepted from: connections complete (the
// kernel takes them into its backlog) and then hear nothing.
class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A peer on 127.0.0.1 that answers any connection, once it has had the request's first
// bytes, with `head` and then `chunk` over and over until `total` bytes are out (0: no
// end) or the client goes away. For answers no honest bridge gives.
class RawPeer {
 public:
  RawPeer(std::string head, std::string chunk, size_t total = 0);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  int port() const { return port_; }
  // Bytes written so far to all clients.
  size_t sent() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace test_support
