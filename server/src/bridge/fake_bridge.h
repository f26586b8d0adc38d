#pragma once
// Test stand-ins for the bridge: a loopback HTTP server that records every request and
// answers as the test says, a peer that accepts connections and never answers, and a
// temporary store directory in which the stand-ins publish runtime.json.
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sys/sys.h"

namespace bridge::fake {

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

// A new temporary directory made the current store directory; removed again on
// destruction, when the previous store directory is restored.
class StoreDir {
 public:
  StoreDir();
  ~StoreDir();
  StoreDir(const StoreDir&) = delete;
  StoreDir& operator=(const StoreDir&) = delete;
  const std::string& path() const { return path_; }

  // Writes runtime.json whole (through a rename, as a careful bridge would).
  void write_runtime(const std::string& content) const;
  void publish(int port, const std::string& token = "") const;

 private:
  std::string path_;
  std::string previous_;
};

// What a recording Sys saw. Its clock stands still except when slept on, so waits finish
// at once; `on_sleep` (given the number of sleeps so far) lets a test change the world
// part-way through a wait. Programs run for real unless `run` is set.
struct Recorder {
  double now = 1000.0;
  std::vector<double> sleeps;
  std::vector<std::string> logs;
  std::vector<std::vector<std::string>> runs;
  std::function<void(size_t sleeps_so_far)> on_sleep;
  std::function<sys::ProcResult(const std::vector<std::string>&)> run;
};

// The real Sys with clock, sleep, log and run routed through `rec`.
sys::Sys recording_sys(Recorder& rec);

}  // namespace bridge::fake
