#include "bridge/http.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace bridge {
namespace {

std::chrono::microseconds micros(double seconds) {
  return std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

std::string seconds_text(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", seconds);
  return buf;
}

std::string describe(httplib::Error err, const std::string& url) {
  switch (err) {
    case httplib::Error::Connection:
      return "could not connect to the bridge at " + url;
    case httplib::Error::ConnectionTimeout:
      return "timed out connecting to the bridge at " + url;
    case httplib::Error::Read:
      return "no complete answer from the bridge at " + url +
             " (the connection closed or a read timed out)";
    case httplib::Error::Write:
      return "could not send the request to the bridge at " + url;
    default:
      return "request to the bridge at " + url + " failed (" + httplib::to_string(err) + ")";
  }
}

// Cuts the exchange off once `limit` has passed: the client's stop() shuts the socket down
// under the blocked read or write, which then fails at once. stop() finds no socket while
// the connection is still being set up, so it is repeated until the request has ended.
class Deadline {
 public:
  Deadline(httplib::Client& client, double limit)
      : thread_([this, &client, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (cv_.wait_for(lock, micros(limit), [this] { return done_; })) return;
          fired_ = true;
          while (!done_) {
            lock.unlock();
            client.stop();
            lock.lock();
            cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return done_; });
          }
        }) {}

  ~Deadline() {
    if (thread_.joinable()) finish();
  }

  // Ends the watch; true when the limit cut the exchange off.
  bool finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace

HttpOutcome request(const sys::Sys& s, Method method, const std::string& path,
                    const std::optional<json>& body, const Limits& limits, double wait) {
  Endpoint ep = _bridge_endpoint(s, wait);
  std::string url = _url_for(ep.port, path);
  if (ep.port < 1 || ep.port > 65535) {
    return {std::nullopt, "the bridge published an invalid port " + std::to_string(ep.port)};
  }
  std::string target = url.substr(url.find("/api"));

  httplib::Client client(LOOPBACK_HOST, ep.port);
  client.set_keep_alive(false);
  client.set_connection_timeout(micros(limits.connect_seconds));
  client.set_read_timeout(micros(limits.wait_seconds));
  client.set_write_timeout(micros(limits.wait_seconds));
  httplib::Headers headers;
  if (!ep.token.empty()) headers.emplace("Authorization", "Bearer " + ep.token);

  httplib::Result result{nullptr, httplib::Error::Unknown};
  bool cut_off = false;
  {
    Deadline deadline(client, limits.total_seconds);
    if (method == Method::Get) {
      result = client.Get(target, headers);
    } else if (body) {
      // Replace rather than throw on invalid UTF-8, so that a bad text still gets an answer.
      result =
          client.Post(target, headers, body->dump(-1, ' ', false, json::error_handler_t::replace),
                      "application/json");
    } else {
      result = client.Post(target, headers);
    }
    cut_off = deadline.finish();
  }
  if (cut_off) {
    // The answer may have been complete just as the limit passed; it still counts.
    if (result) return {HttpReply{result->status, result->body}, ""};
    return {std::nullopt, "no complete answer from the bridge at " + url + " within " +
                              seconds_text(limits.total_seconds) + " seconds"};
  }
  if (!result) return {std::nullopt, describe(result.error(), url)};
  return {HttpReply{result->status, result->body}, ""};
}

}  // namespace bridge
