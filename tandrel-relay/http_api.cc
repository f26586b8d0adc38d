#include "tandrel-relay/http_api.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "import/importer.h"
#include "import/zone.h"
#include "tandrel-relay/download.h"
#include "tandrel-relay/event_log.h"
#include "tandrel-relay/http_guard.h"
#include "tandrel-relay/import_command.h"
#include "tandrel-relay/pair_page.h"
#include "tandrel-relay/receiving.h"
#include "tandrel-relay/secrets.h"
#include "tandrel-relay/sending.h"
#include "tandrel-relay/store_db.h"
#include "tandrel-relay/upload.h"

namespace http_api {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using json = nlohmann::ordered_json;

// A client has this long from connecting to the end of its request line and headers. On
// loopback an honest client takes well under a millisecond; one that trickles its bytes
// loses its connection here rather than keeping it for as long as it trickles.
constexpr auto HEADER_DEADLINE = std::chrono::seconds(5);
// And this long again for a body, which the guard has bounded to 64 KiB by then.
constexpr auto BODY_DEADLINE = std::chrono::seconds(5);
// Writing an answer (the pairing page with its QR image is the largest, some kilobytes)
// to a client that does not read.
constexpr auto WRITE_DEADLINE = std::chrono::seconds(5);
// After answering, what the client still sends (a refused request's body) is read and
// dropped for this long and up to LINGER_BYTES, so that closing with unread data does not
// reset the connection and destroy the answer before the client has read it.
constexpr auto LINGER_DEADLINE = std::chrono::seconds(2);
constexpr size_t LINGER_BYTES = 128 * 1024;
// The request line and headers of the server's requests and of a browser's are well
// under 2 KiB; a client that sends more is refused with 431 before it can grow memory.
constexpr uint32_t MAX_HEADER_BYTES = 8 * 1024;
// Connections open at once. The server, the install command and a browser tab need a
// handful; beyond this many, the connection that has waited longest without being served
// makes room, so silent or trickling clients cannot lock out a real request, and file
// descriptors and memory stay bounded (each connection holds at most a header and a body).
constexpr size_t MAX_CONNECTIONS = 128;
// Handlers (a send copies a file, a download writes one) run here, off the thread that
// waits on the connections. Requests are short; eight bound what clients can hold.
constexpr size_t WORKERS = 8;
// An upload of chat exports (up to importer::MAX_UPLOAD_BYTES) is read in chunks of this
// size; each is split and written to disk on the pool while the socket waits.
constexpr size_t UPLOAD_CHUNK = 256 * 1024;
// An uploading client has this long, and then must keep on average to the minimum rate:
// a browser on loopback sends far faster, and a client that trickles loses its
// connection (and the files written so far) rather than holding the import for hours.
constexpr auto UPLOAD_GRACE = std::chrono::seconds(30);
constexpr uint64_t UPLOAD_MIN_BYTES_PER_SECOND = 1024 * 1024;
constexpr const char* CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

// What a handler answers.
struct Reply {
  int status = 200;
  std::string content_type;  // "" sends no Content-Type (an empty answer)
  std::string body;
  http_guard::Fields headers;
  std::string reason;  // why the request was refused, for the log line
};

Reply reply(int status, const json& body) {
  return {status, "application/json", body.dump(), {}, {}};
}

Reply reply_error(int status, const std::string& message) {
  return reply(status, json{{"success", false}, {"message", message}});
}

// The JSON object of a request body, or the 400 answer.
std::optional<json> object_body(const std::string& text, Reply& out) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    out = reply_error(400, "The request body must be a JSON object");
    return std::nullopt;
  }
  return j;
}

// Member `name` as text: absent or null give nothing; any other type sets a 400 answer
// and `ok` false.
std::optional<std::string> text_member(const json& j, const char* name, Reply& out, bool& ok) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    out = reply_error(400, std::string("\"") + name + "\" must be a text");
    ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

bool logged_in(const Context& ctx) { return account::status(*ctx.account).logged_in; }

// Beside the link's state, what tandrel-server tells a person about this stand-in: that the
// account is simulated, and the pairing page where it is linked (its port is new on every
// start, so nobody can know it otherwise).
Reply handle_status(const Context& ctx) {
  account::Status s = account::status(*ctx.account);
  return reply(200, json{{"connected", s.connected},
                         {"logged_in", s.logged_in},
                         {"simulated", true},
                         {"pair_url", "http://127.0.0.1:" + std::to_string(ctx.port) + "/pair"}});
}

Reply handle_send(const Context& ctx, const std::string& text) {
  Reply out;
  auto body = object_body(text, out);
  if (!body) return out;
  bool ok = true;
  sending::Request r;
  r.recipient = text_member(*body, "recipient", out, ok);
  if (ok) r.message = text_member(*body, "message", out, ok);
  if (ok) r.media_path = text_member(*body, "media_path", out, ok);
  if (!ok) return out;
  sending::Outcome o = sending::send(ctx.store_dir, logged_in(ctx), r);
  if (!o.success) event_log::write("send refused: " + o.message);
  json j{{"success", o.success}, {"message", o.message}};
  if (o.success) {
    j["message_id"] = o.id;
    j["chat_jid"] = o.chat_jid;
  }
  return reply(200, j);
}

Reply handle_download(const Context& ctx, const std::string& text) {
  Reply out;
  auto body = object_body(text, out);
  if (!body) return out;
  bool ok = true;
  auto id = text_member(*body, "message_id", out, ok);
  auto chat = ok ? text_member(*body, "chat_jid", out, ok) : std::nullopt;
  if (!ok) return out;
  download::Outcome o =
      download::fetch(ctx.store_dir, logged_in(ctx), id.value_or(""), chat.value_or(""));
  if (!o.success) event_log::write("download refused: " + o.message);
  json j{{"success", o.success}, {"message", o.message}};
  if (o.success) j["path"] = o.path;
  return reply(200, j);
}

Reply handle_logout(const Context& ctx) {
  if (auto out = account::logout(*ctx.account); !out) {
    event_log::write("logout failed: " + out.error());
    return {500, "text/plain; charset=utf-8", "Logout failed: " + out.error(), {}, {}};
  }
  return reply(200, json{{"success", true}, {"message", "Logged out; a new QR code is ready"}});
}

// The import part of the page: the bridge's zone as the form's default, and the imports
// so far (none shown when the store cannot be read: the page itself still works).
pair_page::ImportView import_view(const Context& ctx, std::vector<std::string> senders = {},
                                  pair_page::ImportFields given = {}) {
  pair_page::ImportView v;
  v.zone = store_db::bridge_zone(ctx.store_dir).name();
  auto records = importer::list_imports(import_command::store_for(ctx.store_dir));
  if (records) {
    v.imports = std::move(*records);
  } else {
    event_log::write("cannot list the imports: " + records.error());
  }
  v.senders = std::move(senders);
  v.given = std::move(given);
  return v;
}

// Holds the import for one action that changes what the imports hold; another waits its
// turn (the same flag as an upload's, so a remove never meets an import half-way).
class ImportTurn {
 public:
  explicit ImportTurn(std::atomic<bool>& importing) : importing_(importing) {
    bool idle = false;
    held_ = importing_.compare_exchange_strong(idle, true);
  }
  ~ImportTurn() {
    if (held_) importing_ = false;
  }
  ImportTurn(const ImportTurn&) = delete;
  ImportTurn& operator=(const ImportTurn&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<bool>& importing_;
  bool held_ = false;
};

Reply handle_pair_page(const Context& ctx) {
  account::Pairing p = account::pairing(*ctx.account);
  return {200,
          "text/html; charset=utf-8",
          p.code.empty() ? pair_page::linked(account::OWN_NUMBER, ctx.page_token, import_view(ctx))
                         : pair_page::waiting(p.code, p.qr_png, ctx.page_token, import_view(ctx)),
          {},
          {}};
}

// A Remove button of the page. Guarded as the upload is: the guard's Host and Origin checks,
// the page's token (a page of another origin cannot read it), and one import or remove at a
// time.
Reply handle_pair_remove(const Context& ctx, const std::string& body,
                         std::atomic<bool>& importing) {
  const http_guard::Fields params = http_guard::parse_params(body);
  auto page = [&ctx](int status, bool removed, const std::string& message,
                     std::string reason = {}) {
    return Reply{status,
                 "text/html; charset=utf-8",
                 pair_page::remove_outcome(removed, message, ctx.page_token, import_view(ctx)),
                 {},
                 std::move(reason)};
  };
  const bool token_ok =
      http_guard::count(params, "token") == 1 && !ctx.page_token.empty() &&
      secrets::equal_constant_time(http_guard::value(params, "token"), ctx.page_token);
  if (!token_ok) {
    // Nothing of the store is shown to a form that is not the page's.
    return {403,
            "text/html; charset=utf-8",
            pair_page::import_refused("This form is not from this bridge's page (or the bridge "
                                      "restarted): reload the page."),
            {},
            "remove without the page's token"};
  }
  const std::string id = http_guard::value(params, "id");
  if (http_guard::count(params, "id") != 1 || id.empty() || id.size() > 18 ||
      id.find_first_not_of("0123456789") != std::string::npos) {
    return page(400, false, "The form named no import.");
  }
  ImportTurn turn(importing);
  if (!turn.held()) {
    return page(409, false, "An import is running: wait for it to finish and try again.");
  }
  const importer::Store store = import_command::store_for(ctx.store_dir);
  auto removed = import_command::remove_with_copies(store, {std::stoll(id)});
  if (!removed) return page(404, false, removed.error() + ".");
  event_log::write("removed import " + id);
  return page(200, true,
              "Import " + id + " took " +
                  importer::counted(removed->messages.size(), "message", "messages") + " with it.");
}

Reply handle_pair_action(const Context& ctx, const http_guard::Head& head,
                         const std::string& body) {
  // The query and the form body together must name exactly one code.
  // The guard has admitted no other content type than a form's.
  http_guard::Fields params = head.params;
  if (http_guard::count(head.headers, "Content-Type") > 0) {
    for (auto& p : http_guard::parse_params(body)) params.push_back(std::move(p));
  }
  const std::string code =
      http_guard::count(params, "code") == 1 ? http_guard::value(params, "code") : "";
  const sys::Expected<account::PairResult> paired = account::pair(*ctx.account, code);
  if (!paired) {
    event_log::write("linking failed: " + paired.error());
    return {500, "text/plain; charset=utf-8", "Linking failed: " + paired.error(), {}, {}};
  }
  switch (*paired) {
    case account::PairResult::linked:
      // Post/redirect/get: reloading the page afterwards does not repeat the action.
      return {303, "", "", {{"Location", "/pair"}}, {}};
    case account::PairResult::wrong_code:
      return {403, "text/html; charset=utf-8", pair_page::stale_code(), {}, {}};
  }
  return reply_error(500, "Internal error: unknown pairing result");
}

Reply handle_pair_receive(const Context& ctx, const std::string& body) {
  const http_guard::Fields params = http_guard::parse_params(body);
  auto page = [](int status, std::string html, std::string reason = {}) {
    return Reply{status, "text/html; charset=utf-8", std::move(html), {}, std::move(reason)};
  };
  // The token proves the form came from our page: a cross-site form cannot know it.
  const bool token_ok =
      http_guard::count(params, "token") == 1 && !ctx.page_token.empty() &&
      secrets::equal_constant_time(http_guard::value(params, "token"), ctx.page_token);
  if (!token_ok) {
    return page(403,
                pair_page::receive_outcome(false,
                                           "This form is not from this bridge's page "
                                           "(or the bridge restarted): reload the page"),
                "receive form without the page's token");
  }
  if (http_guard::count(params, "from") > 1 || http_guard::count(params, "text") > 1) {
    return page(400, pair_page::receive_outcome(false, "Give one contact and one text"));
  }
  const receiving::Outcome o =
      receiving::receive(ctx.store_dir, logged_in(ctx), http_guard::value(params, "from"),
                         http_guard::value(params, "text"));
  if (!o.success) {
    event_log::write("receive refused: " + o.message);
    const int status = o.refusal == receiving::Refusal::not_linked ? 409
                       : o.refusal == receiving::Refusal::store    ? 500
                                                                   : 400;
    return page(status, pair_page::receive_outcome(false, o.message));
  }
  event_log::write("stored a message received from " + o.chat_jid + " as " + o.id +
                   " (simulated account)");
  return page(200, pair_page::receive_outcome(true, o.message));
}

// The form's fields as sent, to show them again with the answer.
pair_page::ImportFields given_fields(const upload::Fields& fields) {
  pair_page::ImportFields g;
  for (const auto& [name, value] : fields) {
    if (name == "zone") g.zone = value;
    if (name == "me") g.me = value;
    if (name == "chat_name") g.chat_name = value;
    if (name == "kind" && (value == "group" || value == "individual")) g.kind = value;
  }
  return g;
}

// The import's options from the page's fields, in the page's words when one is wrong. An
// empty field leaves its choice to the import; the zone's is `bridge`.
sys::Expected<importer::Options> page_options(const upload::Fields& fields,
                                              const zone::Zone& bridge) {
  importer::Options o;
  o.zone = bridge;
  bool typed = false, chosen = false;
  for (const auto& [name, value] : fields) {
    if (value.empty()) continue;
    if (name == "zone") {
      auto z = zone::find(value);
      if (!z) {
        return sys::Unexpected{"\"" + value +
                               "\" is not a time zone this computer knows: give one such as "
                               "Europe/Berlin or America/New_York."};
      }
      o.zone = *z;
    } else if (name == "me") {
      typed = true;
      o.me.push_back(value);
    } else if (name == "me_choice") {
      chosen = true;
      const std::string sender = pair_page::SENDER_CHOICE;
      if (value == pair_page::NOBODY_CHOICE) {
        // A name no sender can have (a line break ends every sender's line): the person
        // wrote nothing in the file.
        o.me.push_back("\n");
      } else if (value.rfind(sender, 0) == 0 && value.size() > sender.size()) {
        o.me.push_back(value.substr(sender.size()));
      } else {
        return sys::Unexpected{"The choice of who you are is not one the page offered."};
      }
    } else if (name == "chat_name") {
      o.chat_name = value;
    } else if (name == "kind") {
      if (value != "group" && value != "individual") {
        return sys::Unexpected{"The chat is either a group or with one person."};
      }
      o.group = value == "group";
    }
  }
  if (typed && chosen) {
    return sys::Unexpected{"Say who you are once: by a name or by a choice of the senders."};
  }
  return o;
}

Reply dispatch(const Context& ctx, http_guard::Route route, const http_guard::Head& head,
               const std::string& body, std::atomic<bool>& importing) {
  switch (route) {
    case http_guard::Route::status:
      return handle_status(ctx);
    case http_guard::Route::send:
      return handle_send(ctx, body);
    case http_guard::Route::download:
      return handle_download(ctx, body);
    case http_guard::Route::logout:
      return handle_logout(ctx);
    case http_guard::Route::pair_page:
      return handle_pair_page(ctx);
    case http_guard::Route::pair_action:
      return handle_pair_action(ctx, head, body);
    case http_guard::Route::pair_receive:
      return handle_pair_receive(ctx, body);
    case http_guard::Route::pair_remove:
      return handle_pair_remove(ctx, body, importing);
    case http_guard::Route::pair_import:
      break;  // streamed by the session, never read whole
  }
  return reply_error(500, "Internal error: unknown route");
}

Reply from_refusal(const http_guard::Refusal& r) {
  return {r.status, r.content_type, r.body, r.headers, r.reason};
}

// An upload refused as a whole; the person reads why on a page of its own.
Reply upload_refusal(int status, const std::string& why) {
  return {status, "text/html; charset=utf-8", pair_page::import_refused(why), {}, why};
}

// What an import's streamed answer has yet to send. The import adds to it on the pool; the
// I/O thread takes it whenever the connection has taken the piece before. A page that reads
// slowly sees progress lines replace each other rather than pile up (the latest one of a
// file is always sent, before the file's own line); the rest (the answer's start, a line per
// file, at most importer::MAX_UPLOAD_FILES, and its end) is kept whole.
class Feed {
 public:
  void add_line(std::string html) {
    std::lock_guard<std::mutex> lock(m_);
    lines_ += progress_;
    progress_.clear();
    lines_ += html;
  }
  void set_progress(std::string html) {
    std::lock_guard<std::mutex> lock(m_);
    progress_ = std::move(html);
  }
  void finish(std::string end) {
    std::lock_guard<std::mutex> lock(m_);
    progress_.clear();
    end_ = std::move(end);
    over_ = true;
  }
  // What is there to send, taken out; `last` once it includes the end.
  std::string take(bool& last) {
    std::lock_guard<std::mutex> lock(m_);
    std::string out = std::move(lines_) + std::move(progress_);
    lines_.clear();
    progress_.clear();
    if (over_ && !ended_) {
      out += std::move(end_);
      ended_ = true;
      last = true;
    }
    return out;
  }

 private:
  std::mutex m_;
  std::string lines_;
  std::string progress_;
  std::string end_;
  bool over_ = false;
  bool ended_ = false;
};

class Session;

// What the sessions share. Touched only on the I/O thread, except `ctx`, `settings` and
// `pool`, which the handlers read.
struct Service {
  // Oldest first; a session takes itself out when it ends, which may be while `io` is
  // destroyed, so the list is declared before it.
  std::list<Session*> sessions;
  // Whether an upload holds the import (from its token on); released by that session,
  // on any thread, so also declared before `io`.
  std::atomic<bool> importing{false};
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer retry{io};
  net::thread_pool pool{WORKERS};
  const Context* ctx = nullptr;
  http_guard::Settings settings;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Service& svc, tcp::socket socket) : svc_(svc), stream_(std::move(socket)) {
    entry_ = svc_.sessions.insert(svc_.sessions.end(), this);
  }
  ~Session() {
    upload_.reset();  // its folder goes before another import may start
    release_import();
    svc_.sessions.erase(entry_);
  }

  // Whether the service may drop this connection to make room: it is still sending its
  // request, or lingering after its answer. An upload that holds the import is not
  // dropped for silent newcomers; its rate limit bounds it instead.
  bool evictable() const { return !serving_ && !dropped_ && !importing_; }
  void drop() {
    dropped_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  void start() {
    head_parser_.emplace();
    head_parser_->header_limit(MAX_HEADER_BYTES);
    // The guard judges Content-Length with the rest of the headers; the body is read
    // (against its route's limit) only once the request has passed. The largest value,
    // not "none": Boost 1.74 compares a Content-Length with an empty limit as if over it.
    head_parser_->body_limit(std::numeric_limits<uint64_t>::max());
    stream_.expires_after(HEADER_DEADLINE);
    http::async_read_header(
        stream_, buffer_, *head_parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
  }

 private:
  void on_header(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return answer({431,
                     "text/plain; charset=utf-8",
                     "request headers too large\n",
                     {},
                     "request headers too large"});
    }
    if (ec && ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return answer({400,
                     "text/plain; charset=utf-8",
                     "malformed request\n",
                     {},
                     "malformed request: " + ec.message()});
    }
    if (ec) return drop();  // timed out, closed or reset before the headers were complete

    const auto& msg = head_parser_->get();
    http_guard::Fields headers;
    for (const auto& f : msg)
      headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    head_ =
        http_guard::head_for(std::string(msg.method_string()), msg.target(), std::move(headers));
    if (auto refusal = http_guard::check(head_, svc_.settings))
      return answer(from_refusal(*refusal));
    route_ = http_guard::route_for(head_.method, head_.path);

    const uint64_t length = head_parser_->content_length().value_or(0);
    if (route_ == http_guard::Route::pair_import) return start_upload(length);
    const bool api = head_.path.rfind("/api/", 0) == 0;
    if (length == 0) return run_handler("");
    body_parser_.emplace(std::move(*head_parser_));
    body_parser_->body_limit(api ? svc_.settings.max_api_body
                             : route_ == http_guard::Route::pair_receive
                                 ? svc_.settings.max_receive_body
                                 : svc_.settings.max_pair_body);
    stream_.expires_after(BODY_DEADLINE);
    http::async_read(stream_, buffer_, *body_parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec == http::error::body_limit) {
                         return self->answer({413,
                                              "text/plain; charset=utf-8",
                                              "request body too large\n",
                                              {},
                                              "request body too large"});
                       }
                       if (ec) return self->drop();
                       self->run_handler(std::move(self->body_parser_->get().body()));
                     });
  }

  void run_handler(std::string body) {
    serving_ = true;
    net::post(svc_.pool, [self = shared_from_this(), body = std::move(body)]() mutable {
      Reply r;
      try {
        r = dispatch(*self->svc_.ctx, *self->route_, self->head_, body, self->svc_.importing);
      } catch (const std::exception& e) {
        event_log::write("internal error in " + self->head_.method + " " + self->head_.path + ": " +
                         e.what());
        r = reply_error(500, std::string("Internal error: ") + e.what());
      }
      auto executor = self->stream_.get_executor();
      net::post(executor, [self = std::move(self), r = std::move(r)]() mutable {
        self->answer(std::move(r));
      });
    });
  }

  // The guard has checked the framing: a Content-Length within the limit and a
  // multipart type with a valid boundary.
  void start_upload(uint64_t length) {
    upload_ = std::make_unique<upload::Upload>();
    upload_->store_dir = svc_.ctx->store_dir;
    upload_->token = svc_.ctx->page_token;
    upload_->claim = [this] {
      bool idle = false;
      if (!svc_.importing.compare_exchange_strong(idle, true)) return false;
      importing_ = true;
      return true;
    };
    if (auto started = upload::start(*upload_, http_guard::value(head_.headers, "Content-Type"));
        !started) {
      upload_.reset();
      return answer(
          {400, "text/plain; charset=utf-8", started.error() + "\n", {}, started.error()});
    }
    remaining_ = length;
    upload_began_ = std::chrono::steady_clock::now();
    chunk_.resize(UPLOAD_CHUNK);
    // What came in with the headers is the body's start.
    const size_t early = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), remaining_));
    net::buffer_copy(net::buffer(chunk_.data(), early), buffer_.data());
    buffer_.consume(buffer_.size());
    // Clients that ask (curl does for larger bodies) are told to go on rather than left to
    // wait for a while before they send anyway; browsers never ask.
    const std::string expect = http_guard::value(head_.headers, "Expect");
    if (early > 0 || !beast::iequals(expect, "100-continue")) return take_upload_chunk(early);
    stream_.expires_after(WRITE_DEADLINE);
    net::async_write(stream_, net::buffer(CONTINUE, std::strlen(CONTINUE)),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->drop();
                       self->take_upload_chunk(0);
                     });
  }

  void read_upload() {
    // The deadline moves on with every byte, at the minimum rate, so only a client that
    // falls behind it on average runs into it. Time the pool spent on the disk is not the
    // client's.
    const auto allowed =
        std::chrono::microseconds(received_ * 1000000 / UPLOAD_MIN_BYTES_PER_SECOND);
    stream_.expires_at(upload_began_ + UPLOAD_GRACE + allowed + paused_);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk_.size(), remaining_));
    stream_.async_read_some(net::buffer(chunk_.data(), want), [self = shared_from_this()](
                                                                  beast::error_code ec, size_t n) {
      if (ec) {
        event_log::write(
            "POST /pair/import abandoned after " + std::to_string(self->received_) + " bytes: " +
            (ec == beast::error::timeout ? "the client sent too slowly" : ec.message()));
        return self->drop();
      }
      self->take_upload_chunk(n);
    });
  }

  // Splits and writes `n` bytes of chunk_ on the pool; then reads on, or answers. The last
  // chunk runs the import there too, its answer streamed as it goes.
  void take_upload_chunk(size_t n) {
    received_ += n;
    remaining_ -= n;
    net::post(svc_.pool, [self = shared_from_this(), n] {
      const auto began = std::chrono::steady_clock::now();
      std::optional<Reply> done;
      bool streamed = false;
      try {
        auto fed = upload::feed(*self->upload_, std::string_view(self->chunk_.data(), n));
        if (!fed) {
          done = upload_refusal(self->upload_->status, fed.error());
        } else if (self->remaining_ == 0) {
          done = self->import_upload();
          streamed = !done;
        }
      } catch (const std::exception& e) {
        event_log::write(std::string("internal error in POST /pair/import: ") + e.what());
        if (self->feed_) {
          self->feed_->add_line(pair_page::import_failed(e.what()));
          streamed = true;
        } else {
          done = reply_error(500, std::string("Internal error: ") + e.what());
        }
      }
      if (done || streamed) {
        self->upload_.reset();
        self->release_import();
      }
      if (streamed) {
        // Once the uploaded files are gone and the next import may start.
        self->feed_->finish(pair_page::import_run_end(
            self->outcomes_, self->svc_.ctx->page_token,
            import_view(*self->svc_.ctx, self->refused_senders(), std::move(self->given_))));
        self->pump_later();
        return;
      }
      self->paused_ += std::chrono::steady_clock::now() - began;
      auto executor = self->stream_.get_executor();
      net::post(executor, [self = std::move(self), done = std::move(done)]() mutable {
        if (done) return self->answer(std::move(*done));
        self->read_upload();
      });
    });
  }

  // On the pool, once the whole body is in: the answer when the upload is refused as a
  // whole; else nothing, and the import has run, its answer going out through feed_.
  std::optional<Reply> import_upload() {
    auto inputs = upload::finish(*upload_);
    if (!inputs) return upload_refusal(upload_->status, inputs.error());
    auto options = page_options(upload_->fields, store_db::bridge_zone(svc_.ctx->store_dir));
    if (!options) return upload_refusal(400, options.error());
    given_ = given_fields(upload_->fields);
    feed_ = std::make_unique<Feed>();
    feed_->add_line(pair_page::import_run_start(inputs->size()));
    pump_later();
    const std::string zone_name = options->zone.name();
    importer::import_files(
        import_command::store_for(svc_.ctx->store_dir), *options, *inputs,
        [this](const std::string& name, size_t read) {
          feed_->set_progress(pair_page::import_progress(name, read));
          pump_later();
        },
        [this, &zone_name](const importer::FileOutcome& o) {
          outcomes_.push_back(o);
          feed_->add_line(pair_page::import_file_line(o, zone_name));
          pump_later();
        });
    size_t imported = 0;
    for (const auto& o : outcomes_) imported += o.imported ? 1 : 0;
    event_log::write("imported " + std::to_string(imported) + " of " +
                     std::to_string(outcomes_.size()) + " uploaded chat exports");
    return std::nullopt;
  }

  // The senders of the files refused for want of who the person is, each once.
  std::vector<std::string> refused_senders() const {
    std::vector<std::string> senders;
    for (const auto& o : outcomes_) {
      for (const auto& name : o.senders) {
        if (std::find(senders.begin(), senders.end(), name) == senders.end())
          senders.push_back(name);
      }
    }
    return senders;
  }

  // From any thread: the I/O thread sends what feed_ holds once the connection takes it.
  void pump_later() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->pump(); });
  }

  // On the I/O thread: sends what feed_ holds as the next chunk of the answer (after the
  // answer's head, the first time), one write at a time; after the last, lingers.
  void pump() {
    if (writing_ || stream_gone_ || !feed_) return;
    bool last = false;
    std::string piece = feed_->take(last);
    if (piece.empty() && !last) return;
    out_.clear();
    if (!head_sent_) {
      serving_ = true;
      head_sent_ = true;
      out_ = "HTTP/1.1 200 OK\r\n";
      for (const auto& [name, value] : http_guard::RESPONSE_HEADERS) {
        out_ += std::string(name) + ": " + value + "\r\n";
      }
      // Chunked, so that a browser can tell an answer cut short from a whole one.
      out_ +=
          "Content-Type: text/html; charset=utf-8\r\nTransfer-Encoding: chunked\r\n"
          "Connection: close\r\n\r\n";
      event_log::write("POST /pair/import 200 (the answer follows the import)");
    }
    if (!piece.empty()) {
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      out_ += size + piece + "\r\n";
    }
    if (last) out_ += "0\r\n\r\n";
    writing_ = true;
    stream_.expires_after(WRITE_DEADLINE);
    net::async_write(stream_, net::buffer(out_),
                     [self = shared_from_this(), last](beast::error_code ec, size_t) {
                       self->writing_ = false;
                       if (ec) {
                         // The page went away: the import goes on to its end (its files are
                         // listed on the page), and nothing more is sent.
                         self->stream_gone_ = true;
                         event_log::write("POST /pair/import: the page went away: " + ec.message());
                         return self->drop();
                       }
                       if (last) return self->linger();
                       self->pump();
                     });
  }

  void release_import() {
    if (importing_.exchange(false)) svc_.importing = false;
  }

  void answer(Reply r) {
    serving_ = true;
    res_.version(11);
    res_.result(static_cast<unsigned>(r.status));
    for (const auto& [name, value] : http_guard::RESPONSE_HEADERS) res_.set(name, value);
    for (const auto& [name, value] : r.headers) res_.set(name, value);
    if (!r.content_type.empty()) res_.set(http::field::content_type, r.content_type);
    // One request per connection: a refused request's unread body can never be taken for
    // the next request, and no idle connection lingers for a second one.
    res_.keep_alive(false);
    res_.body() = std::move(r.body);
    res_.prepare_payload();
    std::string line = (head_.method.empty() ? std::string("-") : head_.method) + " " +
                       (head_.path.empty() ? std::string("-") : head_.path) + " " +
                       std::to_string(r.status);
    if (!r.reason.empty()) line += " (" + r.reason + ")";
    event_log::write(line);
    stream_.expires_after(WRITE_DEADLINE);
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->drop();
      self->linger();
    });
  }

  void linger() {
    serving_ = false;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(LINGER_DEADLINE);
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > LINGER_BYTES) return self->drop();
                              self->drain();
                            });
  }

  Service& svc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{MAX_HEADER_BYTES + 4096};
  std::optional<http::request_parser<http::empty_body>> head_parser_;
  std::optional<http::request_parser<http::string_body>> body_parser_;
  // An upload's state; touched by one thread at a time, handed over by post().
  std::unique_ptr<upload::Upload> upload_;
  std::vector<char> chunk_;
  uint64_t remaining_ = 0;  // of the Content-Length
  uint64_t received_ = 0;
  std::chrono::steady_clock::time_point upload_began_;
  std::chrono::steady_clock::duration paused_{};
  std::atomic<bool> importing_{false};  // this session holds Service::importing
  // Once the import runs: its answer so far, and what the page is shown again at its end
  // (both written on the pool only).
  std::unique_ptr<Feed> feed_;
  std::vector<importer::FileOutcome> outcomes_;
  pair_page::ImportFields given_;
  // The streamed answer, on the I/O thread only.
  std::string out_;  // the piece being written
  bool head_sent_ = false;
  bool writing_ = false;
  bool stream_gone_ = false;
  http_guard::Head head_;
  std::optional<http_guard::Route> route_;
  http::response<http::string_body> res_;
  std::array<char, 4096> scratch_{};
  size_t drained_ = 0;
  bool serving_ = false;
  bool dropped_ = false;
  std::list<Session*>::iterator entry_;
};

void accept(Service& svc) {
  svc.acceptor.async_accept(svc.io, [&svc](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly rather than spin.
      svc.retry.expires_after(std::chrono::milliseconds(100));
      svc.retry.async_wait([&svc](beast::error_code e) {
        if (!e) accept(svc);
      });
      return;
    }
    if (svc.sessions.size() >= MAX_CONNECTIONS) {
      for (Session* s : svc.sessions) {
        if (s->evictable()) {
          s->drop();
          break;
        }
      }
    }
    std::make_shared<Session>(svc, std::move(socket))->start();
    accept(svc);
  });
}

}  // namespace

struct Server::Impl {
  Service svc;
  std::thread thread;
  std::atomic<bool> running{false};
  int port = -1;
};

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() { stop(); }

int Server::listen(int port) {
  beast::error_code ec;
  tcp::acceptor& a = impl_->svc.acceptor;
  a.open(tcp::v4(), ec);
  // SO_REUSEADDR lets a restart reuse a port whose old connections linger in TIME_WAIT;
  // SO_REUSEPORT is never set, with which a second process of the same user could bind
  // our port too and take a share of our connections.
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind({net::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec || port < 0 || port > 65535) {
    a.close(ec);
    return -1;
  }
  impl_->port = a.local_endpoint().port();
  return impl_->port;
}

void Server::start(const Context& ctx) {
  Service& svc = impl_->svc;
  svc.ctx = &ctx;
  svc.settings.port = ctx.port;
  svc.settings.token = ctx.token;
  // Uploads a killed run left half written are of no use to anyone.
  upload::remove_stale(ctx.store_dir);
  svc.settings.pairing_code_ok = [&ctx](const std::string& code) {
    account::Pairing p = account::pairing(*ctx.account);
    return !p.code.empty() && secrets::equal_constant_time(code, p.code);
  };
  accept(svc);
  impl_->running = true;
  impl_->thread = std::thread([this] {
    for (;;) {
      try {
        impl_->svc.io.run();
        break;
      } catch (const std::exception& e) {
        // A handler that throws loses its connection, not the service.
        event_log::write(std::string("internal error in the HTTP service: ") + e.what());
      }
    }
    impl_->running = false;
  });
}

bool Server::running() const { return impl_->running; }

void Server::stop() {
  if (impl_->thread.joinable()) {
    net::post(impl_->svc.io, [this] {
      beast::error_code ignored;
      impl_->svc.acceptor.close(ignored);
      for (Session* s : impl_->svc.sessions) s->drop();
    });
    impl_->svc.io.stop();
    impl_->thread.join();
  }
  impl_->svc.pool.join();
}

}  // namespace http_api
