#include "bridge/fake_bridge.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "store/location.h"
#include "sys/os.h"

namespace bridge::fake {

struct Bridge::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mutex;
  Answer answer;
  std::vector<Recorded> requests;
  std::atomic<bool> stopping{false};

  void handle(const httplib::Request& req, httplib::Response& res) {
    Recorded r{req.method,
               req.path,
               req.get_header_value("Content-Type"),
               req.get_header_value("Authorization"),
               req.body,
               nlohmann::ordered_json::parse(req.body, nullptr, false)};
    if (r.json_body.is_discarded()) r.json_body = nullptr;
    Answer a;
    {
      std::lock_guard<std::mutex> lock(mutex);
      requests.push_back(r);
      a = answer;
    }
    res.status = a.status;
    if (a.trickle_interval <= 0) {
      res.set_content(a.body, a.content_type.c_str());
      return;
    }
    auto body = std::make_shared<std::string>(a.body);
    res.set_content_provider(body->size(), a.content_type.c_str(),
                             [this, body, interval = a.trickle_interval](size_t offset, size_t,
                                                                         httplib::DataSink& sink) {
                               if (stopping) return false;
                               std::this_thread::sleep_for(std::chrono::duration<double>(interval));
                               return sink.write(body->data() + offset, 1);
                             });
  }
};

Bridge::Bridge(Answer answer) : impl_(std::make_unique<Impl>()) {
  impl_->answer = std::move(answer);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->handle(req, res);
  };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake bridge: cannot bind a loopback port");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  for (int i = 0; i < 500 && !impl_->server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!impl_->server.is_running()) {
    impl_->server.stop();
    impl_->thread.join();
    throw std::runtime_error("fake bridge: server did not start");
  }
}

Bridge::~Bridge() {
  impl_->stopping = true;
  impl_->server.stop();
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

StoreDir::StoreDir() : previous_(store::STORE_DIR()) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tandrel-store-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary store");
  path_ = tmpl;
  store::set_store_dir(path_);
}

StoreDir::~StoreDir() {
  store::set_store_dir(previous_);
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void StoreDir::write_runtime(const std::string& content) const {
  std::string tmp = path_ + "/runtime.json.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::filesystem::rename(tmp, path_ + "/runtime.json");
}

void StoreDir::publish(int port, const std::string& token) const {
  nlohmann::ordered_json doc{{"port", port}};
  if (!token.empty()) doc["token"] = token;
  write_runtime(doc.dump());
}

sys::Sys recording_sys(Recorder& rec) {
  sys::Sys s = sys::real();
  s.monotonic_now = [&rec] { return rec.now; };
  s.sleep = [&rec](double seconds) {
    rec.sleeps.push_back(seconds);
    rec.now += seconds;
    if (rec.on_sleep) rec.on_sleep(rec.sleeps.size());
  };
  s.log = [&rec](const std::string& line) { rec.logs.push_back(line); };
  s.run = [&rec](const std::vector<std::string>& argv) {
    rec.runs.push_back(argv);
    return rec.run ? rec.run(argv) : sys::real().run(argv);
  };
  return s;
}

}  // namespace bridge::fake
