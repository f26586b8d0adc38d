// The life of a tool call: checked on the reader's thread, then run on a thread of its own
// under the limit on calls at once, with its progress, its cancellation and its one answer.
#include <thread>

#include "mcp/era.h"
#include "mcp/schema.h"
#include "mcp/session_state.h"

namespace mcp::detail {
namespace {

// A view-only tool is unknown to a client that renders no views, as it is absent from its list.
const Tool* find_tool(const State& st, const std::string& name, bool views) {
  const Tool* t = st.tools.find(name);
  return t && t->view_only && !views ? nullptr : t;
}

// Runs one tool call; the answer is suppressed when the client cancelled it meanwhile.
// `modern` is set for a call of the modern era, whose questions travel in results.
void run_call(std::shared_ptr<State> st, const Tool* tool, json id, json args, json progress_token,
              std::shared_ptr<std::atomic<bool>> cancelled, std::shared_ptr<ModernCall> modern) {
  CallContext ctx{.sys = st->sys};
  ctx.views = client_renders_views(*st, modern.get());
  ctx.cancelled = [cancelled] { return cancelled->load(); };
  if (modern) {
    // Here `elicit` does not return with the answer: the first time a handler asks, it
    // throws InputNeeded out of the handler, and this call ends with an input-required
    // result carrying the question. The client asks the person and sends the call again
    // with the answer and our requestState; the handler then runs anew from its start, and
    // the same question returns the answer. So a handler asks before it acts.
    ctx.elicit = [st, tool, args, modern](const std::string& message, const json& schema) {
      return modern_elicit(*st, tool->name, args, *modern, message, schema);
    };
  } else {
    ctx.elicit = [st, cancelled](const std::string& message, const json& schema) {
      return ask_client(*st, message, schema, [cancelled] { return cancelled->load(); });
    };
  }
  ctx.elicit_timeout_seconds = st->elicit_timeout_seconds;
  ctx.audio = modern || has_audio_content(client_version(*st));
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
    const bool structured = modern || has_structured_output(client_version(*st));
    result = tool_result_json(tool->handler(args, ctx),
                              structured && tool->output ? &*tool->output : nullptr);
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
    answer = make_result(
        id, modern ? complete_result(std::move(result), server_info_json(*st)) : std::move(result));
  }
  finish(*st, id, answer, *cancelled);
}

}  // namespace

void finish(State& st, const json& id, const json& answer, const std::atomic<bool>& cancelled) {
  {
    // The id leaves the running set before its answer goes out: a client may reuse an id
    // as soon as it has the answer, and must then find it free.
    std::lock_guard<std::mutex> lock(st.calls_mutex);
    st.running.erase(id.dump());
  }
  if (!cancelled.load()) st.send(answer);
  // Counted as running until the answer is written, so that the drain after the input
  // closes waits for it.
  std::lock_guard<std::mutex> lock(st.calls_mutex);
  --st.running_count;
  st.calls_done.notify_all();
}

std::shared_ptr<std::atomic<bool>> admit(State& st, const json& id, int max_running,
                                         const char* what) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> lock(st.calls_mutex);
  if (st.running_count >= max_running) {
    st.send(make_error(id, INTERNAL_ERROR,
                       std::string("Too many ") + what + " in progress; try again"));
    return nullptr;
  }
  if (st.running.count(id.dump()) || st.streams.count(id.dump())) {
    st.send(make_error(id, INVALID_REQUEST, "A request with this id is still running"));
    return nullptr;
  }
  st.running[id.dump()] = cancelled;
  ++st.running_count;
  return cancelled;
}

void handle_tools_call(const std::shared_ptr<State>& st, const json& id, const json& params,
                       std::shared_ptr<ModernCall> modern) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    st->send(make_error(id, INVALID_PARAMS, "tools/call needs a tool name in params.name"));
    return;
  }
  std::string name = params["name"].get<std::string>();
  const Tool* tool = find_tool(*st, name, client_renders_views(*st, modern.get()));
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
  auto cancelled = admit(*st, id, st->max_concurrent_calls, "tool calls");
  if (!cancelled) return;
  std::thread(run_call, st, tool, id, std::move(checked).value(), progress_token, cancelled,
              std::move(modern))
      .detach();
}

void handle_cancelled(State& st, const json& params) {
  if (!params.is_object() || !params.contains("requestId")) return;
  std::lock_guard<std::mutex> lock(st.calls_mutex);
  auto it = st.running.find(params["requestId"].dump());
  if (it != st.running.end()) it->second->store(true);
  if (cancel_listen(st, params["requestId"].dump())) return;
  auto stream = st.streams.find(params["requestId"].dump());
  if (stream != st.streams.end()) {
    stream->second->cancelled.store(true);
    st.streams_wake.notify_all();
  }
}

}  // namespace mcp::detail
