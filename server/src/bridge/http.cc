#include "bridge/http.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>

#include "bridge/listener.h"

namespace bridge {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

Clock::duration span(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string seconds_text(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", seconds);
  return buf;
}

// One exchange on its own I/O context. Each step is given the earlier of its own limit
// and the end of the whole exchange; whichever passes first closes the socket under the
// step, which then ends at once.
class Exchange {
 public:
  Exchange(const Limits& limits, std::string url)
      : limits_(limits), end_(Clock::now() + span(limits.total_seconds)), url_(std::move(url)) {}

  HttpOutcome run(int port, http::request<http::string_body>& req) {
    beast::error_code ec;
    step(limits_.connect_seconds);
    stream_.async_connect(
        tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
        [&](beast::error_code e) { ec = e; });
    io_.run();
    if (ec == beast::error::timeout) {
      return fail(cut_off() ? within() : "timed out connecting to the bridge at " + url_);
    }
    if (ec) return fail("could not connect to the bridge at " + url_);

    step(limits_.wait_seconds);
    http::async_write(stream_, req, [&](beast::error_code e, size_t) { ec = e; });
    restart_and_run();
    if (ec == beast::error::timeout && cut_off()) return fail(within());
    if (ec) return fail("could not send the request to the bridge at " + url_);

    http::response_parser<http::string_body> parser;
    parser.header_limit(MAX_RESPONSE_HEADER_BYTES);
    parser.body_limit(MAX_RESPONSE_BODY_BYTES);
    beast::flat_buffer buffer;
    // Read piece by piece: the per-wait limit starts afresh with every piece, the
    // overall limit does not.
    while (!parser.is_done()) {
      step(limits_.wait_seconds);
      http::async_read_some(stream_, buffer, parser, [&](beast::error_code e, size_t) { ec = e; });
      restart_and_run();
      if (ec == beast::error::timeout && cut_off()) return fail(within());
      if (ec == http::error::header_limit) {
        return fail("the answer of the bridge at " + url_ + " has headers over " +
                    std::to_string(MAX_RESPONSE_HEADER_BYTES) + " bytes");
      }
      if (ec == http::error::body_limit) {
        return fail("the answer of the bridge at " + url_ + " has a body over " +
                    std::to_string(MAX_RESPONSE_BODY_BYTES) + " bytes");
      }
      if (ec) {
        return fail("no complete answer from the bridge at " + url_ +
                    " (the connection closed or a read timed out)");
      }
    }
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return HttpReply{static_cast<int>(parser.get().result_int()), std::move(parser.get().body())};
  }

 private:
  void step(double seconds) {
    Clock::time_point at = Clock::now() + span(seconds);
    stream_.expires_at(at < end_ ? at : end_);
  }
  void restart_and_run() {
    io_.restart();
    io_.run();
  }
  bool cut_off() const { return Clock::now() >= end_; }
  std::string within() const {
    return "no complete answer from the bridge at " + url_ + " within " +
           seconds_text(limits_.total_seconds) + " seconds";
  }
  static HttpOutcome fail(std::string error) { return sys::Unexpected{std::move(error)}; }

  Limits limits_;
  Clock::time_point end_;
  std::string url_;
  net::io_context io_{1};
  beast::tcp_stream stream_{io_};
};

}  // namespace

std::string quoted_body(const std::string& body) {
  if (body.size() <= MAX_QUOTED_BODY_BYTES) return body;
  size_t cut = MAX_QUOTED_BODY_BYTES;
  // Back up over UTF-8 continuation bytes, so the quote ends on a whole character.
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return body.substr(0, cut) + "... (" + std::to_string(body.size()) + " bytes in all)";
}

HttpOutcome request(const sys::Sys& s, Method method, const std::string& path,
                    const std::optional<json>& body, const Limits& limits, double wait) {
  Endpoint ep = _bridge_endpoint(s, wait);
  std::string url = _url_for(ep.port, path);
  if (ep.port < 1 || ep.port > 65535) {
    return sys::Unexpected{"the bridge published an invalid port " + std::to_string(ep.port)};
  }
  std::string target = url.substr(url.find("/api"));
  if (ep.fallback && !_listener_belongs_to(ep.port, s.user_id())) {
    s.log("not sending to 127.0.0.1:" + std::to_string(ep.port) +
          ": no runtime.json, and what listens there is not this user's");
    return sys::Unexpected{"could not connect to the bridge at " + url};
  }

  http::request<http::string_body> req{method == Method::get ? http::verb::get : http::verb::post,
                                       target, 11};
  req.set(http::field::host, std::string(LOOPBACK_HOST) + ":" + std::to_string(ep.port));
  req.keep_alive(false);
  if (!ep.token.empty()) req.set(http::field::authorization, "Bearer " + ep.token);
  if (method == Method::post && body) {
    req.set(http::field::content_type, "application/json");
    // Replace rather than throw on invalid UTF-8, so that a bad text still gets an answer.
    req.body() = body->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  req.prepare_payload();
  return Exchange(limits, url).run(ep.port, req);
}

}  // namespace bridge
