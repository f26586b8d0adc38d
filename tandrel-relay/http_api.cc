#include "http_api.h"

#include <nlohmann/json.hpp>

#include "download.h"
#include "event_log.h"
#include "http_guard.h"
#include "pair_page.h"
#include "secrets.h"
#include "sending.h"

namespace http_api {
namespace {

using json = nlohmann::ordered_json;

// A client that sends nothing for this long loses its connection and its worker.
constexpr time_t IO_TIMEOUT_SECONDS = 5;
// Requests are short; eight workers serve many clients while bounding what they can hold.
constexpr size_t WORKERS = 8;

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& message) {
  reply(res, status, json{{"success", false}, {"message", message}});
}

// The JSON object of a request body, or nothing with a 400 answer already set.
std::optional<json> object_body(const httplib::Request& req, httplib::Response& res) {
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    reply_error(res, 400, "The request body must be a JSON object");
    return std::nullopt;
  }
  return j;
}

// Member `name` as text: absent or null give nothing; any other type sets a 400 answer
// and `ok` false.
std::optional<std::string> text_member(const json& j, const char* name, httplib::Response& res,
                                       bool& ok) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    reply_error(res, 400, std::string("\"") + name + "\" must be a text");
    ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

bool logged_in(const Context& ctx) { return account::status(*ctx.account).logged_in; }

void handle_status(const Context& ctx, httplib::Response& res) {
  account::Status s = account::status(*ctx.account);
  reply(res, 200, json{{"connected", s.connected}, {"logged_in", s.logged_in}});
}

void handle_send(const Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto body = object_body(req, res);
  if (!body) return;
  bool ok = true;
  sending::Request r;
  r.recipient = text_member(*body, "recipient", res, ok);
  if (ok) r.message = text_member(*body, "message", res, ok);
  if (ok) r.media_path = text_member(*body, "media_path", res, ok);
  if (!ok) return;
  sending::Outcome o = sending::send(ctx.store_dir, logged_in(ctx), r);
  if (!o.success) event_log::write("send refused: " + o.message);
  json out{{"success", o.success}, {"message", o.message}};
  if (o.success) {
    out["message_id"] = o.id;
    out["chat_jid"] = o.chat_jid;
  }
  reply(res, 200, out);
}

void handle_download(const Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto body = object_body(req, res);
  if (!body) return;
  bool ok = true;
  auto id = text_member(*body, "message_id", res, ok);
  auto chat = ok ? text_member(*body, "chat_jid", res, ok) : std::nullopt;
  if (!ok) return;
  download::Outcome o =
      download::fetch(ctx.store_dir, logged_in(ctx), id.value_or(""), chat.value_or(""));
  if (!o.success) event_log::write("download refused: " + o.message);
  json out{{"success", o.success}, {"message", o.message}};
  if (o.success) out["path"] = o.path;
  reply(res, 200, out);
}

void handle_logout(const Context& ctx, httplib::Response& res) {
  if (std::string error = account::logout(*ctx.account); !error.empty()) {
    event_log::write("logout failed: " + error);
    res.status = 500;
    res.set_content("Logout failed: " + error, "text/plain; charset=utf-8");
    return;
  }
  reply(res, 200, json{{"success", true}, {"message", "Logged out; a new QR code is ready"}});
}

void handle_pair_page(const Context& ctx, httplib::Response& res) {
  account::Pairing p = account::pairing(*ctx.account);
  res.set_content(p.code.empty() ? pair_page::linked(account::OWN_NUMBER)
                                 : pair_page::waiting(p.code, p.qr_png),
                  "text/html; charset=utf-8");
}

void handle_pair_action(const Context& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string error;
  // The query and the form body together must name exactly one code.
  const std::string code =
      req.get_param_value_count("code") == 1 ? req.get_param_value("code") : "";
  switch (account::pair(*ctx.account, code, error)) {
    case account::PairResult::linked:
      // Post/redirect/get: reloading the page afterwards does not repeat the action.
      res.status = 303;
      res.set_header("Location", "/pair");
      return;
    case account::PairResult::wrong_code:
      res.status = 403;
      res.set_content(pair_page::stale_code(), "text/html; charset=utf-8");
      return;
    case account::PairResult::failed:
      event_log::write("linking failed: " + error);
      res.status = 500;
      res.set_content("Linking failed: " + error, "text/plain; charset=utf-8");
      return;
  }
}

// Why the guard refused the request this worker is answering; the logger runs on the
// same thread right after (the body it sees may be compressed, so it cannot read the
// reason there).
thread_local std::string refusal_reason;

void log_answer(const httplib::Request& req, const httplib::Response& res) {
  std::string line = req.method + " " + req.path + " " + std::to_string(res.status);
  if (!refusal_reason.empty()) line += " (" + refusal_reason + ")";
  refusal_reason.clear();
  event_log::write(line);
}

}  // namespace

void use_exclusive_port(httplib::Server& svr) {
  svr.set_socket_options([](socket_t sock) {
    // cpp-httplib's default sets SO_REUSEPORT, with which a second process of the same user
    // can bind our port too and take a share of our connections. SO_REUSEADDR alone only
    // lets a restart reuse a port whose old connections linger in TIME_WAIT.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

void install(httplib::Server& svr, const Context& ctx) {
  svr.new_task_queue = [] { return new httplib::ThreadPool(WORKERS); };
  svr.set_read_timeout(IO_TIMEOUT_SECONDS, 0);
  svr.set_write_timeout(IO_TIMEOUT_SECONDS, 0);
  // One request per connection: a refused request's unread body can never be taken for
  // the next request, and no idle connection holds a worker.
  svr.set_keep_alive_max_count(1);

  http_guard::Settings settings;
  settings.port = ctx.port;
  settings.token = ctx.token;
  settings.pairing_code_ok = [&ctx](const std::string& code) {
    account::Pairing p = account::pairing(*ctx.account);
    return !p.code.empty() && secrets::equal_constant_time(code, p.code);
  };
  svr.set_payload_max_length(settings.max_api_body);

  httplib::Headers headers;
  for (const auto& [name, value] : http_guard::RESPONSE_HEADERS) headers.emplace(name, value);
  svr.set_default_headers(headers);

  svr.set_pre_routing_handler([settings](const httplib::Request& req, httplib::Response& res) {
    auto refusal = http_guard::check(req, settings);
    if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
    res.status = refusal->status;
    refusal_reason = refusal->reason;
    for (const auto& [name, value] : refusal->headers) res.set_header(name, value);
    res.set_content(refusal->body, refusal->content_type);
    return httplib::Server::HandlerResponse::Handled;
  });
  svr.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown error";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        event_log::write("internal error in " + req.method + " " + req.path + ": " + what);
        reply_error(res, 500, "Internal error: " + what);
      });
  svr.set_logger(log_answer);

  svr.Get("/api/status",
          [&ctx](const httplib::Request&, httplib::Response& res) { handle_status(ctx, res); });
  svr.Post("/api/send", [&ctx](const httplib::Request& req, httplib::Response& res) {
    handle_send(ctx, req, res);
  });
  svr.Post("/api/download", [&ctx](const httplib::Request& req, httplib::Response& res) {
    handle_download(ctx, req, res);
  });
  svr.Post("/api/logout",
           [&ctx](const httplib::Request&, httplib::Response& res) { handle_logout(ctx, res); });
  svr.Get("/pair",
          [&ctx](const httplib::Request&, httplib::Response& res) { handle_pair_page(ctx, res); });
  svr.Post("/pair", [&ctx](const httplib::Request& req, httplib::Response& res) {
    handle_pair_action(ctx, req, res);
  });
}

}  // namespace http_api
