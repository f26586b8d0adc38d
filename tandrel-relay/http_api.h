#pragma once
// The bridge's HTTP service on the loopback interface: the /api endpoints the server
// drives and the /pair page, behind the checks of http_guard. One thread waits on every
// connection at once, so a client that sends slowly or not at all holds no worker; the
// handlers run on a small pool of their own. An upload of chat exports streams in there
// chunk by chunk, to disk, and one import runs at a time.
#include <filesystem>
#include <memory>
#include <string>

#include "tandrel-relay/account.h"

namespace http_api {

struct Context {
  std::filesystem::path store_dir;
  account::Account* account = nullptr;
  std::string token;
  int port = 0;  // the bound port, which Host headers must name
  // What the pairing page's import form carries and its upload must send back: new on
  // every start, and not the API token, which no page may show.
  std::string page_token;
};

class Server {
 public:
  Server();
  ~Server();  // stops the service first
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port chosen by the system) with SO_REUSEADDR
  // only; the bound port, or -1 when the port cannot be had.
  int listen(int port);

  // Serves `ctx` until stop(); `ctx` must outlive the server. Connections queued since
  // listen() are served too.
  void start(const Context& ctx);

  // False once the service has stopped, whether by stop() or by a failure.
  bool running() const;

  // Stops accepting, drops every connection and waits for running handlers to end.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http_api
