#include "mcp/session.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "mcp/jsonrpc.h"
#include "mcp/schema.h"

namespace mcp {
namespace {

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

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

json initialize_result(const State& st, const json& params) {
  std::string version = SUPPORTED_PROTOCOL_VERSIONS.front();
  if (params.is_object()) {
    auto it = params.find("protocolVersion");
    if (it != params.end() && it->is_string()) {
      for (const auto& v : SUPPORTED_PROTOCOL_VERSIONS) {
        if (v == it->get<std::string>()) version = v;
      }
    }
  }
  json server_info = json::object();
  server_info["name"] = st.info.name;
  server_info["version"] = st.info.version;
  if (!st.info.title.empty()) server_info["title"] = st.info.title;
  json result = json::object();
  result["protocolVersion"] = version;
  result["capabilities"] = json{{"tools", json{{"listChanged", false}}}};
  result["serverInfo"] = server_info;
  return result;
}

json tools_list_result(const State& st) {
  json list = json::array();
  for (const Tool& t : st.tools) {
    json entry = json::object();
    entry["name"] = t.name;
    entry["title"] = t.title;
    entry["description"] = t.description;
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

// Runs one tool call; the answer is suppressed when the client cancelled it meanwhile.
void run_call(std::shared_ptr<State> st, const Tool* tool, json id, json args,
              json progress_token, std::shared_ptr<std::atomic<bool>> cancelled) {
  CallContext ctx{.sys = st->sys};
  ctx.cancelled = [cancelled] { return cancelled->load(); };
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
  try {
    result = tool_result_json(tool->handler(args, ctx));
  } catch (const std::exception& e) {
    result = tool_error_json(e.what());
  } catch (...) {
    result = tool_error_json("Unknown error in " + tool->name);
  }
  {
    // The id leaves the running set before its answer goes out: a client may reuse an id
    // as soon as it has the answer, and must then find it free.
    std::lock_guard<std::mutex> lock(st->calls_mutex);
    st->running.erase(id.dump());
  }
  if (!cancelled->load()) st->send(make_result(id, result));
  // Counted as running until the answer is written, so that the drain after the input
  // closes waits for it.
  std::lock_guard<std::mutex> lock(st->calls_mutex);
  --st->running_count;
  st->calls_done.notify_all();
}

void handle_tools_call(const std::shared_ptr<State>& st, const json& id, const json& params,
                       const SessionOptions& options) {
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
  if (auto* msg = std::get_if<std::string>(&checked)) {
    st->send(make_result(id, tool_error_json(*msg)));
    return;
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
  std::thread(run_call, st, tool, id, std::get<json>(std::move(checked)), progress_token,
              cancelled)
      .detach();
}

void handle_cancelled(State& st, const json& params) {
  if (!params.is_object() || !params.contains("requestId")) return;
  std::lock_guard<std::mutex> lock(st.calls_mutex);
  auto it = st.running.find(params["requestId"].dump());
  if (it != st.running.end()) it->second->store(true);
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
  bool is_request_shape = version != msg.end() && *version == "2.0" && method_it != msg.end() &&
                          method_it->is_string();
  if (!is_request_shape) {
    // A response from the client to a request of ours; we send none, so drop it.
    if (version != msg.end() && *version == "2.0" && has_id && valid_id(id) &&
        (msg.contains("result") || msg.contains("error")))
      return;
    st->send(make_error(has_id && valid_id(id) ? id : json(), INVALID_REQUEST,
                        "Invalid request: expected jsonrpc \"2.0\" and a method name"));
    return;
  }
  if (has_id && !valid_id(id)) {
    st->send(make_error(nullptr, INVALID_REQUEST,
                        "Invalid request: id must be a string or an integer"));
    return;
  }
  const std::string method = method_it->get<std::string>();
  const json params = msg.contains("params") ? msg["params"] : json::object();
  if (!has_id) {
    if (method == "notifications/cancelled") handle_cancelled(*st, params);
    // Every other notification (initialized, roots changed, ...) needs nothing from us.
    return;
  }
  if (method == "initialize") {
    st->send(make_result(id, initialize_result(*st, params)));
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
  st.send(make_error(id, INVALID_REQUEST,
                     "Invalid request: JSON nested deeper than " +
                         std::to_string(MAX_JSON_DEPTH) + " levels"));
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
    content.push_back(json{{"type", "image"}, {"data", std::move(data)}, {"mimeType", "image/png"}});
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
  LineReader reader(options.in_fd);
  while (auto line = reader.next()) {
    if (line->too_long) {
      st->send(make_error(nullptr, INVALID_REQUEST,
                          "Request too large: lines are limited to " +
                              std::to_string(MAX_LINE_BYTES) + " bytes"));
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
  std::unique_lock<std::mutex> lock(st->calls_mutex);
  for (auto& [id, flag] : st->running) flag->store(true);
  return st->calls_done.wait_for(lock, std::chrono::duration<double>(options.drain_seconds),
                                 [&] { return st->running_count == 0; });
}

}  // namespace mcp
