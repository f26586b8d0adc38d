#pragma once
// Private to the session's files in mcp/: the state the reader and the tool-call threads
// share, and the functions the files call in one another. Nothing outside mcp/ includes it;
// the session's contract is session.h.
//
// session.cc  the read loop and the dispatch of each message by era
// call.cc     the life of a tool call: its thread, cancellation, the limit, progress
// ask.cc      questions to the client: by request after `initialize`, by result in 2026-07-28
// wire.cc     a tool's result and our errors as they go on the wire
// events.cc   the events extension: listing, polls, and push streams on threads of their own
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mcp/events.h"
#include "mcp/jsonrpc.h"
#include "mcp/session.h"
#include "sys/one_use.h"

namespace mcp::detail {

// What the client declared at initialize, read by tool-call threads later.
struct ClientInfo {
  std::mutex mutex;
  std::string protocol_version;
  json capabilities = json::object();
};

// Requests of ours to the client, awaiting its answers. Our ids are integers of our own
// counting; JSON-RPC keeps them apart from the client's ids by direction.
struct Outgoing {
  std::mutex mutex;
  std::condition_variable answered;
  std::int64_t next_id = 1;
  // The client's whole response message once it came; null while waiting.
  std::map<std::int64_t, json> waiting;
  bool closed = false;  // the input closed: no answer can come any more
};

// Questions put to the client in modern input-required results, by the requestState that
// names them. The state is a random token, not the question itself: the client can neither
// forge nor alter it, and each one is taken once, so a retry replayed does not send twice.
// At most this many questions wait for a retry; past it the one nearest its deadline is
// forgotten (its retry is then refused as an unknown state). A person answers one
// question at a time, so 64 is far above any real use and bounds what a client can pile up.
inline constexpr std::size_t MAX_PENDING_QUESTIONS = 64;
// Each entry's digest is of the tool, its arguments and the question as asked; the state
// itself is all a question needs.
using PendingQuestions = sys::OneUseTokens<std::monostate, MAX_PENDING_QUESTIONS>;

// What a modern tool call declares and brings back: its capabilities, and on a retry the
// client's answers and the state we handed out.
struct ModernCall {
  json capabilities = json::object();
  json input_responses;  // null when the request had none
  std::optional<std::string> request_state;
  bool state_taken = false;
};

// Thrown through a handler that asked a question in a modern call: the answer comes with
// a retry of the request, so the handler stops here (before anything is sent) and the
// session answers with an input-required result.
struct InputNeeded {
  std::string message;
  json requested_schema;
  std::string request_state;
};

// Thrown when a retry names a requestState we did not hand out, or one already used.
struct UnknownRequestState {};

// The one question key in our input-required results; a call asks at most one question.
inline constexpr char QUESTION_KEY[] = "question";

inline constexpr char UNKNOWN_STATE_MESSAGE[] =
    "Invalid params: requestState is not one this server handed out, or it was already used";

// How a push stream is told to end: by the client's cancellation (no final frame: a
// cancelled request is not answered), or by our input closing (the final frame is written,
// for a client that still reads).
struct StreamStop {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> closing{false};
  bool stopped() const { return cancelled.load() || closing.load(); }
};

// A value made at its first use, once, whichever thread asks first; before it is set, or
// when set to nothing, it is absent (false).
template <typename T>
class Lazy {
 public:
  void set(std::function<T()> make) { make_ = std::move(make); }
  explicit operator bool() const { return static_cast<bool>(make_); }
  const T& get() const {
    std::call_once(once_, [this] {
      if (make_) value_ = make_();
    });
    return value_;
  }
  operator const T&() const { return get(); }
  const T& operator->() const { return get(); }

 private:
  std::function<T()> make_;
  mutable std::once_flag once_;
  mutable T value_{};
};

// The tool table, its entries made when a client first calls or lists a tool, and each
// tool made once, when a call first names it.
class MadeTools {
 public:
  void set(std::function<ToolTable()> make) {
    entries_.set([make = std::move(make)] {
      std::vector<std::unique_ptr<Entry>> out;
      for (ToolEntry& e : make()) {
        out.push_back(std::make_unique<Entry>());
        out.back()->name = std::move(e.name);
        out.back()->tool.set(std::move(e.make));
      }
      return out;
    });
  }
  // The tool of this name, made now if it was not yet; null when the table has none.
  const Tool* find(const std::string& name) const {
    for (const auto& entry : entries_.get()) {
      if (entry->name != name) continue;
      const std::optional<Tool>& tool = entry->tool.get();
      return tool ? &*tool : nullptr;
    }
    return nullptr;
  }
  // Every tool, in table order.
  std::vector<Tool> all() const {
    std::vector<Tool> out;
    for (const auto& entry : entries_.get()) {
      if (const std::optional<Tool>& tool = entry->tool.get()) out.push_back(*tool);
    }
    return out;
  }

 private:
  // Each behind a pointer: a Lazy holds a once_flag, which does not move.
  struct Entry {
    std::string name;
    Lazy<std::optional<Tool>> tool;
  };
  Lazy<std::vector<std::unique_ptr<Entry>>> entries_;
};

// State shared by the reader and the tool-call threads. Held by shared_ptr so a call
// that outlives the drain period still has it.
struct State {
  // Each made when a call first names it (all of them for a list made from the table).
  MadeTools tools;
  ServerInfo info;
  const sys::Sys& sys;
  std::function<void(const std::string&)> write_raw;
  std::mutex write_mutex;

  std::mutex calls_mutex;
  std::condition_variable calls_done;
  // Running calls by the wire form of their request id.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> running;
  int running_count = 0;
  // Open push streams by the wire form of their request id, apart from the calls: they are
  // long-lived by design and exempt from the limit on calls at once. Under calls_mutex.
  std::map<std::string, std::shared_ptr<StreamStop>> streams;
  int stream_count = 0;
  // Open subscriptions/listen requests by the wire form of their id, with the id. Under
  // calls_mutex; each is also in `streams`, so that its id counts as taken.
  std::map<std::string, json> listens;
  // Woken when a stream is told to stop.
  std::condition_variable streams_wake;
  // What the program offers as events, made when a client first declares the extension;
  // absent when it offers none.
  Lazy<std::shared_ptr<const EventSource>> events;
  // The host's channel, made when a session opens by `initialize`; absent or null when the
  // program pushes none.
  Lazy<std::shared_ptr<const Channel>> channel;
  // The channel's push, started by the first `initialize` and counted in stream_count; it
  // delivers once the client said it is initialized. Under calls_mutex.
  std::shared_ptr<StreamStop> channel_stop;
  std::atomic<bool> client_initialized{false};

  ClientInfo client;
  Outgoing outgoing;
  PendingQuestions pending;
  double elicit_timeout_seconds = 120.0;
  // Made when a client first declares it renders views.
  Lazy<std::vector<View>> views;
  int max_concurrent_calls = 32;

  State(ServerInfo i, const sys::Sys& s, std::function<void(const std::string&)> w)
      : info(std::move(i)), sys(s), write_raw(std::move(w)) {}

  // The tool list as written when the program was built (see SessionOptions).
  std::function<std::string_view(bool structured, bool views)> written_tool_list;

  // A message as every message is printed.
  static std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  void send(const json& message) { send_line(dump(message)); }
  // A message already printed, on one line.
  void send_line(const std::string& line) {
    std::lock_guard<std::mutex> lock(write_mutex);
    write_raw(line);
  }
};

// Waits on the clock of the session rather than the system's, so that a test moving that
// clock forward is seen by a waiter within one slice: no wait here is longer than a tenth
// of a second before it reads the clock again. Returns once `done` holds (true) or the
// clock reached `deadline` (false). `lock` holds the mutex `cv` is used with.
bool wait_until(const sys::Sys& sys, std::condition_variable& cv,
                std::unique_lock<std::mutex>& lock, double deadline,
                const std::function<bool()>& done);

// session.cc
bool valid_id(const json& id);
// True when the client of a request renders views: the modern request's own capabilities,
// else those declared at initialize.
bool client_renders_views(State& st, const ModernCall* modern);

// call.cc
void handle_tools_call(const std::shared_ptr<State>& st, const json& id, const json& params,
                       std::shared_ptr<ModernCall> modern = nullptr);
void handle_cancelled(State& st, const json& params);
// Counts a request among those running under `max_running`, with its cancellation flag; or
// answers it that too many `what` run, or that its id is taken, and gives nothing.
std::shared_ptr<std::atomic<bool>> admit(State& st, const json& id, int max_running,
                                         const char* what);
// Ends what admit counted: the id freed, the answer written unless cancelled, the drain told.
void finish(State& st, const json& id, const json& answer, const std::atomic<bool>& cancelled);

// events.cc. True when the request was an events/* method and its capabilities declare the
// extension (it is then answered, or runs); false leaves it to the caller's unknown method.
bool handle_events(const std::shared_ptr<State>& st, const json& id, const std::string& method,
                   const json& params, const json& capabilities);
// Whether a modern request with these capabilities is offered the extension.
bool events_offered(const State& st, const json& capabilities);
// Tells every open stream, and the channel, to end because the input closed.
void close_streams(State& st);
// Whether `initialize` offers the channel, and starting it (once per session).
bool channel_offered(const State& st);
void start_channel(const std::shared_ptr<State>& st);

// listen.cc: subscriptions/listen, acknowledged with none of the types asked for.
inline constexpr std::size_t MAX_LISTENS = 16;
void handle_listen(State& st, const json& id, const json& params);
// Forgets the listen request of this wire id, unanswered (it was cancelled); false when there
// is none. The caller holds calls_mutex.
bool cancel_listen(State& st, const std::string& key);
// Answers every open listen request with its closing result: our input closed.
void close_listens(State& st);

// ask.cc: after `initialize`, by request of ours.
void remember_client(State& st, const json& params, const std::string& version);
// The version `initialize` settled on; empty before one came.
std::string client_version(State& st);
ElicitReply ask_client(State& st, const std::string& message, const json& requested_schema,
                       const std::function<bool()>& cancelled);
void take_response(State& st, const json& response);
void close_outgoing(State& st);
// ask.cc: in 2026-07-28, by input-required result and retry.
ElicitReply modern_elicit(State& st, const std::string& tool, const json& args, ModernCall& call,
                          const std::string& message, const json& requested_schema);

// wire.cc
json server_info_json(const State& st);
json error_with_data(const json& id, int code, const std::string& message, const json& data);

}  // namespace mcp::detail
