#include "testing/fake_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "sys/os.h"

namespace test_support {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

const char* reason_of(int status) {
  std::string_view r = http::obsolete_reason(static_cast<http::status>(status));
  return r.empty() ? "Unknown" : r.data();
}

}  // namespace

struct Bridge::Impl {
  net::io_context io{1};
  tcp::acceptor acceptor{io, tcp::endpoint(net::ip::address_v4::loopback(), 0)};
  std::thread thread;
  mutable std::mutex mutex;
  Answer answer;
  std::vector<Recorded> requests;

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      serve(std::make_shared<tcp::socket>(std::move(socket)));
      accept();
    });
  }

  void serve(std::shared_ptr<tcp::socket> socket) {
    auto buffer = std::make_shared<beast::flat_buffer>();
    auto req = std::make_shared<http::request<http::string_body>>();
    http::async_read(*socket, *buffer, *req,
                     [this, socket, buffer, req](beast::error_code ec, size_t) {
                       if (ec) return;
                       respond(socket, record(*req));
                     });
  }

  Answer record(const http::request<http::string_body>& req) {
    Recorded r{std::string(req.method_string()),
               std::string(req.target()),
               std::string(req[http::field::content_type]),
               std::string(req[http::field::authorization]),
               req.body(),
               nlohmann::ordered_json::parse(req.body(), nullptr, false)};
    if (r.json_body.is_discarded()) r.json_body = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(r);
    return answer;
  }

  void respond(std::shared_ptr<tcp::socket> socket, const Answer& a) {
    auto head = std::make_shared<std::string>(
        "HTTP/1.1 " + std::to_string(a.status) + " " + reason_of(a.status) +
        "\r\nContent-Type: " + a.content_type +
        "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n");
    if (a.trickle_interval <= 0) *head += a.body;
    net::async_write(
        *socket, net::buffer(*head), [this, socket, head, a](beast::error_code ec, size_t) {
          if (ec || a.trickle_interval <= 0) return;
          trickle(socket, std::make_shared<std::string>(a.body), 0, a.trickle_interval);
        });
  }

  // The body one byte at a time, `interval` seconds apart.
  void trickle(std::shared_ptr<tcp::socket> socket, std::shared_ptr<std::string> body,
               size_t offset, double interval) {
    if (offset >= body->size()) return;
    auto timer = std::make_shared<net::steady_timer>(io);
    timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(interval)));
    timer->async_wait([this, socket, body, offset, interval, timer](beast::error_code ec) {
      if (ec) return;
      net::async_write(*socket, net::buffer(body->data() + offset, 1),
                       [this, socket, body, offset, interval](beast::error_code ec, size_t) {
                         if (!ec) trickle(socket, body, offset + 1, interval);
                       });
    });
  }
};

Bridge::Bridge(Answer answer) : impl_(std::make_unique<Impl>()) {
  impl_->answer = std::move(answer);
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

Bridge::~Bridge() {
  impl_->io.stop();
  impl_->thread.join();
}

void Bridge::set_answer(Answer answer) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->answer = std::move(answer);
}

std::vector<Recorded> Bridge::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

struct RawPeer::Impl {
  std::string head;
  std::string chunk;
  size_t total = 0;
  int fd = -1;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> sent{0};
  std::thread thread;

  // Writes `data` (up to what `total` still allows); false once the client is gone or
  // the peer is stopping.
  bool write(const std::string& data, int client) {
    size_t n = data.size();
    if (total > 0) n = std::min(n, total - std::min(total, sent.load()));
    size_t off = 0;
    while (off < n) {
      if (stopping) return false;
      pollfd p{client, POLLOUT, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t w = send(client, data.data() + off, n - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
      sent += static_cast<size_t>(w);
    }
    return total == 0 || sent < total;
  }

  void serve(int client) {
    char buf[4096];
    pollfd p{client, POLLIN, 0};
    if (poll(&p, 1, 2000) > 0 && recv(client, buf, sizeof buf, 0) > 0 && write(head, client)) {
      while (write(chunk, client)) {
      }
    }
    // Let the client read what was sent before the connection goes.
    shutdown(client, SHUT_WR);
    for (int i = 0; i < 100 && !stopping; ++i) {
      pollfd q{client, POLLIN, 0};
      if (poll(&q, 1, 20) > 0 && recv(client, buf, sizeof buf, 0) <= 0) break;
    }
    close(client);
  }

  void run() {
    while (!stopping) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) serve(client);
    }
  }
};

RawPeer::RawPeer(std::string head, std::string chunk, size_t total)
    : impl_(std::make_unique<Impl>()) {
  impl_->head = std::move(head);
  impl_->chunk = std::move(chunk);
  impl_->total = total;
  impl_->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (impl_->fd < 0 || bind(impl_->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(impl_->fd, 8) != 0 ||
      getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (impl_->fd >= 0) close(impl_->fd);
    throw std::runtime_error("raw peer: cannot listen on a loopback port");
  }
  port_ = ntohs(addr.sin_port);
  impl_->thread = std::thread([this] { impl_->run(); });
}

RawPeer::~RawPeer() {
  impl_->stopping = true;
  impl_->thread.join();
  close(impl_->fd);
}

size_t RawPeer::sent() const { return impl_->sent; }

SilentPeer::SilentPeer() {
  fd_ = sys::os::socket_cloexec(AF_INET, SOCK_STREAM);
  if (fd_ < 0) throw std::runtime_error("silent peer: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd_);
    throw std::runtime_error("silent peer: cannot listen on a loopback port");
  }
  port_ = ntohs(addr.sin_port);
}

SilentPeer::~SilentPeer() { close(fd_); }

}  // namespace test_support
