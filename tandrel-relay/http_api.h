#pragma once
// The bridge's HTTP service on the loopback interface: the /api endpoints the server
// drives and the /pair page, behind the checks of http_guard.
#include <httplib.h>

#include <filesystem>
#include <string>

#include "account.h"

namespace http_api {

struct Context {
  std::filesystem::path store_dir;
  account::Account* account = nullptr;
  std::string token;
  int port = 0;  // the bound port, which Host headers must name
};

// Makes `svr` bind its port exclusively; call before binding.
void use_exclusive_port(httplib::Server& svr);

// Sets `svr`'s limits (read and write time-outs, one request per connection, a bounded
// worker pool, a body limit), the guard as pre-routing handler, the routes and the event
// log of every answer. `ctx` must outlive the server.
void install(httplib::Server& svr, const Context& ctx);

}  // namespace http_api
