/*
 * Sends HTTP requests to a server on the IPv4 loopback address at a given port and hands back what
 * came back. Client::get and Client::post build a request with a Host header and, when a token is
 * set, a Bearer Authorization header, then pass it to exchange. exchange connects, writes and
 * reads one response on its own io_context, with a fresh five-second deadline before each step,
 * and returns nothing unless the read finished without error. raw_exchange skips HTTP framing: it
 * writes the given bytes on a plain socket and collects whatever arrives. status_of reads the code
 * out of such an answer.
 */
#include "tandrel-relay/testing/relay_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "sys/os.h"

namespace relay_test {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

}  // namespace

// Names are compared by length first, then byte by byte after tolower. The first match in received
// order wins, so an empty header value looks the same as a missing header.
std::string Response::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](unsigned char a, unsigned char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return v;
    }
  }
  return "";
}

namespace {

std::optional<Response> exchange(int port, http::request<http::string_body>& req) {
  net::io_context io;
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The limit is 64 MiB, so a large answer is read whole rather than failing the read.
  parser.body_limit(64 * 1024 * 1024);
  // Only the last handler sets this. An error at any earlier step returns from its handler without
  // queuing more work, so io.run() ends and this stays false.
  bool complete = false;
  constexpr auto STEP = std::chrono::seconds(5);
  // Each step re-arms the deadline, so the limit applies per step and not to the whole exchange:
  // up to about 15 seconds in all.
  stream.expires_after(STEP);
  stream.async_connect(
      tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
      [&](beast::error_code ec) {
        if (ec) return;
        stream.expires_after(STEP);
        http::async_write(stream, req, [&](beast::error_code ec, size_t) {
          if (ec) return;
          stream.expires_after(STEP);
          http::async_read(stream, buffer, parser,
                           [&](beast::error_code ec, size_t) { complete = !ec; });
        });
      });
  io.run();  // every step above ends by its deadline
  if (!complete) return std::nullopt;
  Response r;
  r.status = static_cast<int>(parser.get().result_int());
  r.body = parser.get().body();
  // Every field is copied in received order, duplicates included.
  for (const auto& f : parser.get()) {
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  return r;
}

}  // namespace

std::optional<Response> Client::get(const std::string& target) const {
  // 11 is HTTP/1.1.
  http::request<http::string_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
  if (!token_.empty()) req.set(http::field::authorization, "Bearer " + token_);
  return exchange(port_, req);
}

std::optional<Response> Client::post(const std::string& target, const std::string& body,
                                     const std::string& content_type) const {
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
  if (!token_.empty()) req.set(http::field::authorization, "Bearer " + token_);
  if (!content_type.empty()) req.set(http::field::content_type, content_type);
  req.body() = body;
  // Sets Content-Length from the body, so an empty POST still says Content-Length: 0.
  req.prepare_payload();
  return exchange(port_, req);
}

std::string raw_exchange(int port, const std::string& raw) {
  int fd = sys::os::socket_cloexec(AF_INET, SOCK_STREAM);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // Reading happens only when the whole request went out in one send; a short send returns ""
  // without reading.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      sys::os::send_no_signal(fd, raw.data(), raw.size()) == static_cast<ssize_t>(raw.size())) {
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // A 3000 ms timeout, a poll error or a closed peer (recv returning 0) all end the answer.
      if (poll(&p, 1, 3000) <= 0) break;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer;
}

int status_of(const std::string& answer) {
  // "HTTP/1.1 403 Forbidden"
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return -1;
  return std::atoi(answer.substr(9, 3).c_str());
}

}  // namespace relay_test
