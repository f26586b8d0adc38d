// subscriptions/listen of revision 2026-07-28: the client opens a channel for notifications
// that belong to no request, naming the types it wants. We send none of those types (our
// tool list and views never change while we run), so the acknowledgement agrees to none,
// and the request stays open until the client cancels it (no answer then) or our input
// closes (its closing result). It holds no thread: it is only an id kept until then.
#include "mcp/era.h"
#include "mcp/events.h"
#include "mcp/session_state.h"

namespace mcp::detail {

void handle_listen(State& st, const json& id, const json& params) {
  if (!params.is_object() || !params.contains("notifications") ||
      !params["notifications"].is_object()) {
    st.send(make_error(id, INVALID_PARAMS,
                       "Invalid params: subscriptions/listen needs params.notifications, an "
                       "object"));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(st.calls_mutex);
    const std::string key = id.dump();
    if (st.running.count(key) || st.streams.count(key)) {
      st.send(make_error(id, INVALID_REQUEST, "A request with this id is still running"));
      return;
    }
    if (st.listens.size() >= MAX_LISTENS) {
      st.send(make_error(id, INVALID_REQUEST,
                         "This client already holds " + std::to_string(MAX_LISTENS) +
                             " open subscriptions/listen requests, the most it may"));
      return;
    }
    // Among the streams only so that its id counts as taken; it is no event stream.
    st.streams[key] = std::make_shared<StreamStop>();
    st.listens[key] = id;
  }
  json params_out = json::object();
  params_out["notifications"] = json::object();
  params_out["_meta"] = json{{SUBSCRIPTION_ID_KEY, id}};
  st.send(json{{"jsonrpc", "2.0"},
               {"method", "notifications/subscriptions/acknowledged"},
               {"params", std::move(params_out)}});
}

bool cancel_listen(State& st, const std::string& key) {
  auto it = st.listens.find(key);
  if (it == st.listens.end()) return false;
  st.listens.erase(it);
  st.streams.erase(key);
  return true;
}

void close_listens(State& st) {
  std::map<std::string, json> open;
  {
    std::lock_guard<std::mutex> lock(st.calls_mutex);
    open.swap(st.listens);
    for (const auto& [key, id] : open) st.streams.erase(key);
  }
  for (const auto& [key, id] : open) {
    json result = complete_result(json::object(), server_info_json(st));
    result["_meta"][SUBSCRIPTION_ID_KEY] = id;
    st.send(make_result(id, result));
  }
}

}  // namespace mcp::detail
