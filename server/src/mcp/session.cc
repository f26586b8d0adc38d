#include "mcp/session.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "mcp/era.h"
#include "mcp/jsonrpc.h"
#include "mcp/schema.h"
#include "sys/digest.h"
#include "sys/random_hex.h"
#include "sys/text.h"

namespace mcp {
namespace {

std::string base64(const std::string& bytes) { return sys::base64(bytes); }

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
struct PendingQuestion {
  std::string digest;  // of the tool, its arguments and the question as asked
  std::chrono::steady_clock::time_point deadline;
};

// At most this many questions wait for a retry; past it the one nearest its deadline is
// forgotten (its retry is then refused as an unknown state). A person answers one
// question at a time, so 64 is far above any real use and bounds what a client can pile up.
constexpr std::size_t MAX_PENDING_QUESTIONS = 64;

struct PendingQuestions {
  std::mutex mutex;
  std::map<std::string, PendingQuestion> by_state;

  void put(const std::string& state, PendingQuestion q) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(by_state, [&](const auto& entry) { return entry.second.deadline <= now; });
    while (by_state.size() >= MAX_PENDING_QUESTIONS) {
      auto nearest = std::min_element(
          by_state.begin(), by_state.end(),
          [](const auto& a, const auto& b) { return a.second.deadline < b.second.deadline; });
      by_state.erase(nearest);
    }
    by_state[state] = std::move(q);
  }
  bool knows(const std::string& state) {
    std::lock_guard<std::mutex> lock(mutex);
    return by_state.count(state) > 0;
  }
  std::optional<PendingQuestion> take(const std::string& state) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = by_state.find(state);
    if (it == by_state.end()) return std::nullopt;
    PendingQuestion q = std::move(it->second);
    by_state.erase(it);
    return q;
  }
};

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
constexpr char QUESTION_KEY[] = "question";

constexpr char UNKNOWN_STATE_MESSAGE[] =
    "Invalid params: requestState is not one this server handed out, or it was already used";

// State shared by the reader and the tool-call threads. Held by shared_ptr so a call
// that outlives the drain period still has it.
struct State {
  const std::vector<Tool>& tools;
  ServerInfo info;
  const sys::Sys& sys;
  std::function<void(const std::string&)> write_raw;
  std::mutex write_mutex;

  std::mutex calls_mutex;
  std::condition_variable calls_done;
  // Running calls by the wire form of their request id.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> running;
  int running_count = 0;

  ClientInfo client;
  Outgoing outgoing;
  PendingQuestions pending;
  double elicit_timeout_seconds = 120.0;

  State(const std::vector<Tool>& t, ServerInfo i, const sys::Sys& s,
        std::function<void(const std::string&)> w)
      : tools(t), info(std::move(i)), sys(s), write_raw(std::move(w)) {}

  void send(const json& message) {
    std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard<std::mutex> lock(write_mutex);
    write_raw(line);
  }
};

bool valid_id(const json& id) { return id.is_string() || id.is_number_integer(); }

// The negotiated version: the client's when we speak it, else our newest.
std::string negotiate_version(const json& params) {
  std::string version = SUPPORTED_PROTOCOL_VERSIONS.front();
  if (params.is_object()) {
    auto it = params.find("protocolVersion");
    if (it != params.end() && it->is_string()) {
      for (const auto& v : SUPPORTED_PROTOCOL_VERSIONS) {
        if (v == it->get<std::string>()) version = v;
      }
    }
  }
  return version;
}

json server_info_json(const State& st) {
  json server_info = json::object();
  server_info["name"] = st.info.name;
  server_info["version"] = st.info.version;
  if (!st.info.title.empty()) server_info["title"] = st.info.title;
  return server_info;
}

json server_capabilities() { return json{{"tools", json{{"listChanged", false}}}}; }

json initialize_result(const State& st, const std::string& version) {
  json result = json::object();
  result["protocolVersion"] = version;
  result["capabilities"] = server_capabilities();
  result["serverInfo"] = server_info_json(st);
  if (!st.info.instructions.empty()) result["instructions"] = st.info.instructions;
  return result;
}

json tools_list_result(const State& st) {
  json list = json::array();
  for (const Tool& t : st.tools) {
    json entry = json::object();
    entry["name"] = t.name;
    entry["title"] = t.title;
    entry["description"] = tool_description(t);
    entry["inputSchema"] = input_schema(t);
    entry["annotations"] = annotations_json(t);
    list.push_back(entry);
  }
  return json{{"tools", list}};
}

const Tool* find_tool(const State& st, const std::string& name) {
  for (const Tool& t : st.tools) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Questions of ours to the client. A tool call that asks waits here, on its own thread,
// while the reader goes on and hands each of the client's responses to its waiter.

void remember_client(State& st, const json& params, const std::string& version) {
  std::lock_guard<std::mutex> lock(st.client.mutex);
  st.client.protocol_version = version;
  st.client.capabilities = json::object();
  if (!params.is_object()) return;
  auto it = params.find("capabilities");
  if (it != params.end() && it->is_object()) st.client.capabilities = *it;
}

// An elicitation capability means form mode unless it names only other modes: before
// modes existed, an empty object was the whole declaration.
bool client_can_elicit_form(State& st) {
  std::lock_guard<std::mutex> lock(st.client.mutex);
  auto it = st.client.capabilities.find("elicitation");
  if (it == st.client.capabilities.end() || !it->is_object()) return false;
  return it->contains("form") || !it->contains("url");
}

ElicitReply reply_from(const json& response) {
  ElicitReply reply;
  auto result = response.find("result");
  if (result != response.end() && result->is_object()) {
    reply.status = ElicitReply::Status::answered;
    reply.result = *result;
    return reply;
  }
  reply.status = ElicitReply::Status::error;
  auto error = response.find("error");
  if (error != response.end() && error->is_object() && error->contains("message") &&
      (*error)["message"].is_string()) {
    reply.error = (*error)["message"].get<std::string>();
  } else if (result != response.end()) {
    reply.error = "the answer is not a JSON object";
  } else {
    reply.error = "the client answered with an error";
  }
  return reply;
}

ElicitReply ask_client(State& st, const std::string& message, const json& requested_schema,
                       const std::function<bool()>& cancelled) {
  if (!client_can_elicit_form(st)) return ElicitReply{};
  std::string version;
  {
    std::lock_guard<std::mutex> lock(st.client.mutex);
    version = st.client.protocol_version;
  }
  std::int64_t id;
  {
    std::lock_guard<std::mutex> lock(st.outgoing.mutex);
    if (st.outgoing.closed) {
      ElicitReply closed;
      closed.status = ElicitReply::Status::closed;
      return closed;
    }
    id = st.outgoing.next_id++;
    st.outgoing.waiting[id] = nullptr;
  }
  json params = json::object();
  // The mode member came with the revision of 2025-11-25; older clients know only forms.
  if (version >= "2025-11-25") params["mode"] = "form";
  params["message"] = message;
  params["requestedSchema"] = requested_schema;
  json request = json::object();
  request["jsonrpc"] = "2.0";
  request["id"] = id;
  request["method"] = "elicitation/create";
  request["params"] = params;
  st.send(request);

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(st.elicit_timeout_seconds));
  ElicitReply reply;
  {
    std::unique_lock<std::mutex> lock(st.outgoing.mutex);
    for (;;) {
      const json& slot = st.outgoing.waiting[id];
      if (!slot.is_null()) {
        reply = reply_from(slot);
        break;
      }
      if (st.outgoing.closed) {
        reply.status = ElicitReply::Status::closed;
        break;
      }
      if (cancelled()) {
        reply.status = ElicitReply::Status::cancelled;
        break;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        reply.status = ElicitReply::Status::timed_out;
        break;
      }
      // A cancellation does not wake us, so look again at least every tenth of a second.
      st.outgoing.answered.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                              deadline - now, std::chrono::milliseconds(100)));
    }
    st.outgoing.waiting.erase(id);
  }
  if (reply.status == ElicitReply::Status::cancelled ||
      reply.status == ElicitReply::Status::timed_out) {
    // The question is moot: let the host take its dialog away. A late answer is dropped.
    json note = json::object();
    note["requestId"] = id;
    note["reason"] = reply.status == ElicitReply::Status::cancelled ? "the tool call was cancelled"
                                                                    : "no answer in time";
    st.send(make_notification("notifications/cancelled", note));
  }
  return reply;
}

// Hands a response of the client to the question waiting for it; any other response (an
// unknown id, one already settled or given up on) is dropped.
void take_response(State& st, const json& response) {
  const json& id = response["id"];
  if (!id.is_number_integer()) return;
  std::lock_guard<std::mutex> lock(st.outgoing.mutex);
  auto it = st.outgoing.waiting.find(id.get<std::int64_t>());
  if (it == st.outgoing.waiting.end() || !it->second.is_null()) return;
  it->second = response;
  st.outgoing.answered.notify_all();
}

std::string sha256_hex(const std::string& text) { return sys::sha256_hex(text); }

// The system's random source rather than OpenSSL's: OpenSSL keeps a generator per thread,
// and a tool-call thread still finishing at exit would leave it behind.
std::string random_state() {
  auto state = sys::random_hex(16);
  if (!state) throw std::runtime_error("Could not draw random bytes for the confirmation");
  return std::move(*state);
}

// A question in a modern call. The first time, it is put in an input-required result; on
// the retry that brings the answer, the answer is handed to the handler, provided the
// state is ours, unused, within its time, and the question is the same one (a different
// question, or no answer, is asked anew). Fails closed: any doubt is no answer.
ElicitReply modern_elicit(State& st, const std::string& tool, const json& args, ModernCall& call,
                          const std::string& message, const json& requested_schema) {
  if (!can_elicit_form(call.capabilities)) return ElicitReply{};
  const std::string digest =
      sha256_hex(tool + '\0' + args.dump() + '\0' + message + '\0' + requested_schema.dump());
  if (call.request_state && !call.state_taken) {
    call.state_taken = true;
    auto asked = st.pending.take(*call.request_state);
    if (!asked) throw UnknownRequestState{};
    if (asked->digest == digest) {
      ElicitReply reply;
      if (std::chrono::steady_clock::now() >= asked->deadline) {
        reply.status = ElicitReply::Status::timed_out;
        return reply;
      }
      if (call.input_responses.is_object()) {
        auto answer = call.input_responses.find(QUESTION_KEY);
        if (answer != call.input_responses.end() && answer->is_object()) {
          reply.status = ElicitReply::Status::answered;
          reply.result = *answer;
          return reply;
        }
      }
    }
  }
  const std::string state = random_state();
  st.pending.put(state,
                 {digest, std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(st.elicit_timeout_seconds))});
  throw InputNeeded{message, requested_schema, state};
}

json error_with_data(const json& id, int code, const std::string& message, const json& data) {
  json e = make_error(id, code, message);
  if (!data.is_null()) e["error"]["data"] = data;
  return e;
}

void close_outgoing(State& st) {
  std::lock_guard<std::mutex> lock(st.outgoing.mutex);
  st.outgoing.closed = true;
  st.outgoing.answered.notify_all();
}

// Runs one tool call; the answer is suppressed when the client cancelled it meanwhile.
// `modern` is set for a call of the modern era, whose questions travel in results.
void run_call(std::shared_ptr<State> st, const Tool* tool, json id, json args, json progress_token,
              std::shared_ptr<std::atomic<bool>> cancelled, std::shared_ptr<ModernCall> modern) {
  CallContext ctx{.sys = st->sys};
  ctx.cancelled = [cancelled] { return cancelled->load(); };
  if (modern) {
    ctx.elicit = [st, tool, args, modern](const std::string& message, const json& schema) {
      return modern_elicit(*st, tool->name, args, *modern, message, schema);
    };
  } else {
    ctx.elicit = [st, cancelled](const std::string& message, const json& schema) {
      return ask_client(*st, message, schema, [cancelled] { return cancelled->load(); });
    };
  }
  ctx.elicit_timeout_seconds = st->elicit_timeout_seconds;
  if (!progress_token.is_null()) {
    ctx.progress = [st, progress_token, cancelled](double progress, std::optional<double> total,
                                                   const std::string& message) {
      if (cancelled->load()) return;
      json params = json::object();
      params["progressToken"] = progress_token;
      params["progress"] = progress;
      if (total) params["total"] = *total;
      if (!message.empty()) params["message"] = message;
      st->send(make_notification("notifications/progress", params));
    };
  }
  json result;
  json answer;  // the whole response, when it is not a plain result
  try {
    result = tool_result_json(tool->handler(args, ctx));
  } catch (const InputNeeded& q) {
    answer = make_result(id, input_required_result(QUESTION_KEY, q.message, q.requested_schema,
                                                   q.request_state, server_info_json(*st)));
  } catch (const UnknownRequestState&) {
    answer = make_error(id, INVALID_PARAMS, UNKNOWN_STATE_MESSAGE);
  } catch (const std::exception& e) {
    result = tool_error_json(e.what());
  } catch (...) {
    result = tool_error_json("Unknown error in " + tool->name);
  }
  if (answer.is_null()) {
    answer = make_result(id, modern ? complete_result(result, server_info_json(*st)) : result);
  }
  {
    // The id leaves the running set before its answer goes out: a client may reuse an id
    // as soon as it has the answer, and must then find it free.
    std::lock_guard<std::mutex> lock(st->calls_mutex);
    st->running.erase(id.dump());
  }
  if (!cancelled->load()) st->send(answer);
  // Counted as running until the answer is written, so that the drain after the input
  // closes waits for it.
  std::lock_guard<std::mutex> lock(st->calls_mutex);
  --st->running_count;
  st->calls_done.notify_all();
}

void handle_tools_call(const std::shared_ptr<State>& st, const json& id, const json& params,
                       const SessionOptions& options,
                       std::shared_ptr<ModernCall> modern = nullptr) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    st->send(make_error(id, INVALID_PARAMS, "tools/call needs a tool name in params.name"));
    return;
  }
  std::string name = params["name"].get<std::string>();
  const Tool* tool = find_tool(*st, name);
  if (!tool) {
    st->send(make_error(id, INVALID_PARAMS, "Unknown tool: " + name));
    return;
  }
  json arguments = params.contains("arguments") ? params["arguments"] : json();
  auto checked = check_arguments(*tool, arguments);
  if (!checked) {
    json error = tool_error_json(checked.error());
    st->send(make_result(id, modern ? complete_result(error, server_info_json(*st)) : error));
    return;
  }
  if (modern) {
    // A retry's state is checked before the tool runs; it is taken when the question is
    // asked again, so a second retry with it fails there.
    if (auto it = params.find("requestState"); it != params.end()) {
      if (!it->is_string() || !st->pending.knows(it->get<std::string>())) {
        st->send(make_error(id, INVALID_PARAMS, UNKNOWN_STATE_MESSAGE));
        return;
      }
      modern->request_state = it->get<std::string>();
    }
    if (auto it = params.find("inputResponses"); it != params.end()) {
      if (!it->is_object()) {
        st->send(
            make_error(id, INVALID_PARAMS, "Invalid params: inputResponses must be an object"));
        return;
      }
      modern->input_responses = *it;
    }
  }
  json progress_token;
  if (params.contains("_meta") && params["_meta"].is_object()) {
    const json& meta = params["_meta"];
    auto it = meta.find("progressToken");
    if (it != meta.end() && (it->is_string() || it->is_number_integer())) progress_token = *it;
  }
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(st->calls_mutex);
    if (st->running_count >= options.max_concurrent_calls) {
      st->send(make_error(id, INTERNAL_ERROR, "Too many tool calls in progress; try again"));
      return;
    }
    if (st->running.count(id.dump())) {
      st->send(make_error(id, INVALID_REQUEST, "A request with this id is still running"));
      return;
    }
    st->running[id.dump()] = cancelled;
    ++st->running_count;
  }
  std::thread(run_call, st, tool, id, std::move(checked).value(), progress_token, cancelled,
              std::move(modern))
      .detach();
}

void handle_cancelled(State& st, const json& params) {
  if (!params.is_object() || !params.contains("requestId")) return;
  std::lock_guard<std::mutex> lock(st.calls_mutex);
  auto it = st.running.find(params["requestId"].dump());
  if (it != st.running.end()) it->second->store(true);
}

// A request of the modern era: it stands on its own, whatever came before on the stream
// (an `initialize` included), so its envelope is read afresh every time.
void handle_modern(const std::shared_ptr<State>& st, const json& id, const std::string& method,
                   const json& params, const SessionOptions& options) {
  auto envelope = read_envelope(params, all_protocol_versions(SUPPORTED_PROTOCOL_VERSIONS));
  if (auto* fault = std::get_if<EnvelopeFault>(&envelope)) {
    st->send(error_with_data(id, fault->code, fault->message, fault->data));
    return;
  }
  const Envelope& env = std::get<Envelope>(envelope);
  if (method == "server/discover") {
    json result = json::object();
    result["supportedVersions"] = all_protocol_versions(SUPPORTED_PROTOCOL_VERSIONS);
    result["capabilities"] = server_capabilities();
    if (!st->info.instructions.empty()) result["instructions"] = st->info.instructions;
    result["ttlMs"] = LIST_TTL_MS;
    // What we are and offer follows this person's settings, so no shared cache may keep it.
    result["cacheScope"] = "private";
    st->send(make_result(id, complete_result(result, server_info_json(*st))));
  } else if (method == "tools/list") {
    json result = tools_list_result(*st);
    result["ttlMs"] = LIST_TTL_MS;
    result["cacheScope"] = "private";
    st->send(make_result(id, complete_result(result, server_info_json(*st))));
  } else if (method == "tools/call") {
    auto call = std::make_shared<ModernCall>();
    call->capabilities = env.capabilities;
    handle_tools_call(st, id, params, options, std::move(call));
  } else if (method == "ping" || method == "logging/setLevel") {
    st->send(make_error(id, METHOD_NOT_FOUND,
                        "Method not found: " + method + " (not part of protocol revision " +
                            MODERN_PROTOCOL_VERSION + ")"));
  } else {
    st->send(make_error(id, METHOD_NOT_FOUND, "Method not found: " + method));
  }
}

void handle_message(const std::shared_ptr<State>& st, const json& msg,
                    const SessionOptions& options) {
  if (!msg.is_object()) {
    st->send(make_error(nullptr, INVALID_REQUEST, "Invalid request: expected a JSON object"));
    return;
  }
  bool has_id = msg.contains("id");
  json id = has_id ? msg["id"] : json();
  auto version = msg.find("jsonrpc");
  auto method_it = msg.find("method");
  bool is_request_shape =
      version != msg.end() && *version == "2.0" && method_it != msg.end() && method_it->is_string();
  if (!is_request_shape) {
    // A response from the client to a request of ours.
    if (version != msg.end() && *version == "2.0" && has_id && valid_id(id) &&
        (msg.contains("result") || msg.contains("error"))) {
      take_response(*st, msg);
      return;
    }
    st->send(make_error(has_id && valid_id(id) ? id : json(), INVALID_REQUEST,
                        "Invalid request: expected jsonrpc \"2.0\" and a method name"));
    return;
  }
  if (has_id && !valid_id(id)) {
    st->send(
        make_error(nullptr, INVALID_REQUEST, "Invalid request: id must be a string or an integer"));
    return;
  }
  const std::string method = method_it->get<std::string>();
  const json params = msg.contains("params") ? msg["params"] : json::object();
  if (!has_id) {
    if (method == "notifications/cancelled") handle_cancelled(*st, params);
    // Every other notification (initialized, roots changed, ...) needs nothing from us.
    return;
  }
  if (is_modern_request(method, params)) {
    handle_modern(st, id, method, params, options);
    return;
  }
  if (method == "initialize") {
    std::string version = negotiate_version(params);
    remember_client(*st, params, version);
    st->send(make_result(id, initialize_result(*st, version)));
  } else if (method == "ping") {
    st->send(make_result(id, json::object()));
  } else if (method == "tools/list") {
    st->send(make_result(id, tools_list_result(*st)));
  } else if (method == "tools/call") {
    handle_tools_call(st, id, params, options);
  } else {
    st->send(make_error(id, METHOD_NOT_FOUND, "Method not found: " + method));
  }
}

// A line nested deeper than MAX_JSON_DEPTH: answered like any invalid request, without
// ever building the nested part. A notification gets no answer, as for other faults.
void handle_too_deep(State& st, const std::string& text) {
  json msg = parse_top_level(text);
  if (msg.is_discarded()) {
    st.send(make_error(nullptr, PARSE_ERROR, "Parse error: the line is not valid JSON"));
    return;
  }
  json id;
  if (msg.is_object()) {
    auto it = msg.find("id");
    if (it == msg.end()) return;  // a notification
    // A response of the client to a request of ours is never answered.
    if (!msg.contains("method") && (msg.contains("result") || msg.contains("error"))) return;
    if (valid_id(*it)) id = *it;
  }
  st.send(make_error(
      id, INVALID_REQUEST,
      "Invalid request: JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels"));
}

}  // namespace

std::string result_too_large_message(std::optional<std::size_t> size) {
  std::string what = size ? "The result is " + std::to_string(*size) + " bytes, more than the "
                          : std::string("The result would be more than the ");
  return what + std::to_string(MAX_RESULT_BYTES) +
         " bytes a tool result may have. Narrow the call: ask for fewer results with `limit` "
         "and step through them with `page`.";
}

json tool_result_json(const Result& result) {
  json content = json::array();
  if (const auto* t = std::get_if<Text>(&result)) {
    if (t->text.size() > MAX_RESULT_BYTES)
      return tool_error_json(result_too_large_message(t->text.size()));
    content.push_back(json{{"type", "text"}, {"text", t->text}});
  } else if (const auto* img = std::get_if<Image>(&result)) {
    std::string data = base64(img->png);
    if (data.size() > MAX_RESULT_BYTES)
      return tool_error_json(result_too_large_message(data.size()));
    content.push_back(
        json{{"type", "image"}, {"data", std::move(data)}, {"mimeType", "image/png"}});
  } else if (const auto* j = std::get_if<Json>(&result)) {
    std::string printed = j->value.dump(2, ' ', false, json::error_handler_t::replace);
    if (printed.size() > MAX_RESULT_BYTES)
      return tool_error_json(result_too_large_message(printed.size()));
    content.push_back(json{{"type", "text"}, {"text", std::move(printed)}});
  }
  return json{{"content", content}};
}

json tool_error_json(const std::string& message) {
  json r = json::object();
  r["content"] = json::array({json{{"type", "text"}, {"text", message}}});
  r["isError"] = true;
  return r;
}

void write_line_to_fd(int fd, const std::string& line) {
  std::string data = line;
  data.push_back('\n');
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the host has gone; nothing is left to tell it
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

bool serve(const std::vector<Tool>& tools, const ServerInfo& info, const sys::Sys& sys,
           const SessionOptions& options) {
  auto st = std::make_shared<State>(tools, info, sys, options.write_line);
  st->elicit_timeout_seconds = options.elicit_timeout_seconds;
  LineReader reader(options.in_fd);
  while (auto line = reader.next()) {
    if (line->too_long) {
      st->send(make_error(
          nullptr, INVALID_REQUEST,
          "Request too large: lines are limited to " + std::to_string(MAX_LINE_BYTES) + " bytes"));
      continue;
    }
    if (line->text.find_first_not_of(" \t") == std::string::npos) continue;
    if (nested_deeper_than(line->text, MAX_JSON_DEPTH)) {
      handle_too_deep(*st, line->text);
      continue;
    }
    json msg = json::parse(line->text, nullptr, false);
    if (msg.is_discarded()) {
      st->send(make_error(nullptr, PARSE_ERROR, "Parse error: the line is not valid JSON"));
      continue;
    }
    handle_message(st, msg, options);
  }
  // The host closed our input: nobody will read further answers, so cancel what runs and
  // give it a moment to wind down.
  close_outgoing(*st);
  std::unique_lock<std::mutex> lock(st->calls_mutex);
  for (auto& [id, flag] : st->running) flag->store(true);
  return st->calls_done.wait_for(lock, std::chrono::duration<double>(options.drain_seconds),
                                 [&] { return st->running_count == 0; });
}

}  // namespace mcp
