// The read loop of the session and the dispatch of each message: by its era, then by its
// method. Tool calls leave for call.cc, answers to our questions for ask.cc.
#include "mcp/session.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "mcp/era.h"
#include "mcp/events.h"
#include "mcp/jsonrpc.h"
#include "mcp/schema.h"
#include "mcp/session_state.h"
#include "mcp/ui.h"

namespace mcp {
namespace detail {

bool valid_id(const json& id) { return id.is_string() || id.is_number_integer(); }

bool client_renders_views(State& st, const ModernCall* modern) {
  if (modern) return declares_ui(modern->capabilities);
  std::lock_guard<std::mutex> lock(st.client.mutex);
  return declares_ui(st.client.capabilities);
}

bool wait_until(const sys::Sys& sys, std::condition_variable& cv,
                std::unique_lock<std::mutex>& lock, double deadline,
                const std::function<bool()>& done) {
  for (;;) {
    if (done()) return true;
    const double left = deadline - sys.monotonic_now();
    if (left <= 0) return false;
    cv.wait_for(lock, std::chrono::duration<double>(std::min(left, 0.1)));
  }
}

}  // namespace detail

namespace {

using namespace detail;

// After the drain period, how long cancelled calls have to stop: a store statement stops at
// its next progress check, a wait at its next slice.
constexpr double WIND_DOWN_SECONDS = 1.0;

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

// What we offer; each extension only to a client that declared it, so that every other
// client sees exactly what it always saw.
json server_capabilities(bool views, bool with_events) {
  json capabilities = json{{"tools", json{{"listChanged", false}}}};
  if (views) add_ui_capabilities(capabilities);
  if (with_events) capabilities["extensions"][EVENTS_EXTENSION] = json::object();
  return capabilities;
}

std::string instructions_for(const State& st, bool with_events) {
  std::string text = st.info.instructions;
  if (with_events && !st.events->instructions.empty())
    text += (text.empty() ? "" : " ") + st.events->instructions;
  return text;
}

// The channel is declared to every client of `initialize`: the host that pushes channels
// asks for nothing, and registers the channel when the person started it with this server
// as one. Every other client ignores the declaration and the notifications.
json initialize_result(const State& st, const std::string& version, bool views) {
  json result = json::object();
  result["protocolVersion"] = version;
  result["capabilities"] = server_capabilities(views, false);
  std::string instructions = st.info.instructions;
  if (channel_offered(st)) {
    result["capabilities"]["experimental"][CHANNEL_CAPABILITY] = json::object();
    if (!st.channel->instructions.empty())
      instructions += (instructions.empty() ? "" : " ") + st.channel->instructions;
  }
  result["serverInfo"] = server_info_json(st);
  if (!instructions.empty()) result["instructions"] = instructions;
  return result;
}

// The answer to tools/list: `rest` (what the result holds besides the list, perhaps
// nothing) after the list. A list written when the program was built goes out as it is
// written, put into the message's text; the bytes are those the whole message as JSON
// would print. Without one the list is made from the table. Without an `initialize` the
// client is taken to speak our newest revision.
void send_tool_list(State& st, const json& id, const std::string& version, bool views,
                    json rest = json::object()) {
  const bool structured = has_structured_output(version);
  std::string_view written = st.written_tool_list ? st.written_tool_list(structured, views) : "";
  if (written.empty()) {
    json result = json::object();
    result["tools"] = tool_list_json(st.tools.all(), structured, views);
    for (const auto& item : rest.items()) result[item.key()] = item.value();
    st.send(make_result(id, result));
    return;
  }
  const std::string after = rest.empty() ? "}" : "," + st.dump(rest).substr(1);
  st.send_line(R"({"jsonrpc":"2.0","id":)" + st.dump(id) + R"(,"result":{"tools":)" +
               std::string(written) + after + "}");
}

// resources/* exist only for a client that renders views; for any other they stay unknown
// methods, as they always were.
void handle_resources(State& st, const json& id, const std::string& method, const json& params,
                      bool modern) {
  json result;
  if (method == "resources/list") {
    result = resources_list_result(st.views);
  } else {
    auto read = resources_read_result(st.views, params);
    if (auto* fault = std::get_if<ReadFault>(&read)) {
      st.send(error_with_data(id, fault->code, fault->message, fault->data));
      return;
    }
    result = std::get<json>(std::move(read));
  }
  if (!modern) {
    st.send(make_result(id, result));
    return;
  }
  // The views are built into the program, so they stay as fresh as the tool list.
  result["ttlMs"] = LIST_TTL_MS;
  result["cacheScope"] = "private";
  st.send(make_result(id, complete_result(result, server_info_json(st))));
}

// A request of the modern era: it stands on its own, whatever came before on the stream
// (an `initialize` included), so its envelope is read afresh every time.
void handle_modern(const std::shared_ptr<State>& st, const json& id, const std::string& method,
                   const json& params) {
  auto envelope = read_envelope(params, all_protocol_versions(SUPPORTED_PROTOCOL_VERSIONS));
  if (auto* fault = std::get_if<EnvelopeFault>(&envelope)) {
    st->send(error_with_data(id, fault->code, fault->message, fault->data));
    return;
  }
  const Envelope& env = std::get<Envelope>(envelope);
  const bool views = declares_ui(env.capabilities);
  if (method == "server/discover") {
    const bool with_events = events_offered(*st, env.capabilities);
    json result = json::object();
    result["supportedVersions"] = all_protocol_versions(SUPPORTED_PROTOCOL_VERSIONS);
    result["capabilities"] = server_capabilities(views, with_events);
    std::string instructions = instructions_for(*st, with_events);
    if (!instructions.empty()) result["instructions"] = instructions;
    result["ttlMs"] = LIST_TTL_MS;
    // What we are and offer follows this person's settings, so no shared cache may keep it.
    result["cacheScope"] = "private";
    st->send(make_result(id, complete_result(result, server_info_json(*st))));
  } else if (method == "tools/list") {
    json rest = json::object();
    rest["ttlMs"] = LIST_TTL_MS;
    rest["cacheScope"] = "private";
    send_tool_list(*st, id, env.version, views, complete_result(rest, server_info_json(*st)));
  } else if (views && (method == "resources/list" || method == "resources/read")) {
    handle_resources(*st, id, method, params, true);
  } else if (method == "tools/call") {
    auto call = std::make_shared<ModernCall>();
    call->capabilities = env.capabilities;
    handle_tools_call(st, id, params, std::move(call));
  } else if (method == "subscriptions/listen") {
    handle_listen(*st, id, params);
  } else if (handle_events(st, id, method, params, env.capabilities)) {
    // answered there, or running on a thread of its own
  } else if (method == "ping" || method == "logging/setLevel") {
    st->send(make_error(id, METHOD_NOT_FOUND,
                        "Method not found: " + method + " (not part of protocol revision " +
                            MODERN_PROTOCOL_VERSION + ")"));
  } else {
    st->send(make_error(id, METHOD_NOT_FOUND, "Method not found: " + method));
  }
}

void handle_message(const std::shared_ptr<State>& st, const json& msg) {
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
    if (method == "notifications/initialized") {
      st->client_initialized.store(true);
      st->streams_wake.notify_all();
    }
    // Every other notification (roots changed, ...) needs nothing from us.
    return;
  }
  if (is_modern_request(method, params)) {
    handle_modern(st, id, method, params);
    return;
  }
  if (method == "initialize") {
    std::string version = negotiate_version(params);
    remember_client(*st, params, version);
    start_channel(st);
    st->send(make_result(id, initialize_result(*st, version, client_renders_views(*st, nullptr))));
  } else if (method == "ping") {
    st->send(make_result(id, json::object()));
  } else if (method == "tools/list") {
    send_tool_list(*st, id, client_version(*st), client_renders_views(*st, nullptr));
  } else if ((method == "resources/list" || method == "resources/read") &&
             client_renders_views(*st, nullptr)) {
    handle_resources(*st, id, method, params, false);
  } else if (method == "tools/call") {
    handle_tools_call(st, id, params);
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

// Revisions from 2025-06-18 on read a tool's title beside its name, the earlier ones only
// among its annotations; each gets it in the one place it reads, since every token of the
// list is read by the model again in each conversation.
json tool_list_json(const std::vector<Tool>& tools, bool structured, bool views) {
  json list = json::array();
  for (const Tool& t : tools) {
    if (t.view_only && !views) continue;
    json entry = json::object();
    entry["name"] = t.name;
    if (structured) entry["title"] = t.title;
    entry["description"] = tool_description(t);
    entry["inputSchema"] = input_schema(t);
    if (structured && t.output) entry["outputSchema"] = t.output->schema;
    entry["annotations"] = annotations_json(t, /*with_title=*/!structured);
    if (views) {
      if (json meta = tool_ui_meta(t); !meta.is_null()) entry["_meta"] = meta;
    }
    list.push_back(entry);
  }
  return list;
}

void write_line_to_fd(int fd, const std::string& line) {
  // The line and its newline go out together, without a copy of a line that may be
  // megabytes; the caller's lock keeps other lines from coming between them.
  char newline = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&newline, 1}};
  iovec* next = parts;
  int count = 2;
  while (count > 0) {
    ssize_t n = writev(fd, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the host has gone; nothing is left to tell it
    }
    auto done = static_cast<std::size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
}

bool serve(const std::vector<Tool>& tools, const ServerInfo& info, const sys::Sys& sys,
           const SessionOptions& options) {
  return serve(
      [tools] {
        ToolTable table;
        for (const Tool& t : tools)
          table.push_back({t.name, [t] { return std::optional<Tool>(t); }});
        return table;
      },
      info, sys, options);
}

bool serve(std::function<ToolTable()> tools, const ServerInfo& info, const sys::Sys& sys,
           const SessionOptions& options) {
  auto st = std::make_shared<State>(info, sys, options.write_line);
  st->tools.set(std::move(tools));
  st->elicit_timeout_seconds = options.elicit_timeout_seconds;
  st->views.set(options.views);
  st->max_concurrent_calls = options.max_concurrent_calls;
  st->events.set(options.events);
  st->channel.set(options.channel);
  st->written_tool_list = options.written_tool_list;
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
    handle_message(st, msg);
  }
  // The host closed our input. Questions of ours can no longer be answered, but a client
  // that wrote its requests and closed (a shell pipe) still reads our output: what runs gets
  // the drain period to finish and write its answer. What still runs after it is cancelled,
  // and has a moment to wind down before the caller ends the process regardless.
  close_outgoing(*st);
  // A push stream has nothing left to wait for once nobody can cancel it: it ends now,
  // with its final frame.
  close_streams(*st);
  close_listens(*st);
  std::unique_lock<std::mutex> lock(st->calls_mutex);
  auto none_running = [&] { return st->running_count == 0 && st->stream_count == 0; };
  if (wait_until(sys, st->calls_done, lock, sys.monotonic_now() + options.drain_seconds,
                 none_running)) {
    return true;
  }
  for (auto& [id, flag] : st->running) flag->store(true);
  for (auto& [id, stop] : st->streams) stop->cancelled.store(true);
  if (st->channel_stop) st->channel_stop->cancelled.store(true);
  return wait_until(sys, st->calls_done, lock, sys.monotonic_now() + WIND_DOWN_SECONDS,
                    none_running);
}

}  // namespace mcp
