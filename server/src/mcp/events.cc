// The events extension on the wire: events/list answered at once, a poll on a thread of its
// own (a feed may ask the bridge, which can take seconds), and each push stream on a
// thread that looks at its feed's change token at the feed's interval and reads only when
// it moved, writing through the session's one writer while other requests go on.
#include "mcp/events.h"

#include <algorithm>
#include <thread>

#include "mcp/era.h"
#include "mcp/session_state.h"

namespace mcp {

bool declares_events(const json& capabilities) {
  if (!capabilities.is_object()) return false;
  auto ext = capabilities.find("extensions");
  if (ext == capabilities.end() || !ext->is_object()) return false;
  auto it = ext->find(EVENTS_EXTENSION);
  return it != ext->end() && it->is_object();
}

std::optional<std::string> argument_fault(const EventType& type, const json& arguments) {
  if (arguments.is_null()) return std::nullopt;
  if (!arguments.is_object()) return "arguments must be an object";
  const json empty = json::object();
  auto props_it = type.input_schema.find("properties");
  const json& props = props_it != type.input_schema.end() ? *props_it : empty;
  for (const auto& [key, value] : arguments.items()) {
    auto p = props.find(key);
    if (p == props.end()) return "unknown argument '" + key + "' for " + type.name;
    const std::string want = p->value("type", "");
    bool ok = want.empty() || (want == "string" && value.is_string()) ||
              (want == "boolean" && value.is_boolean()) ||
              (want == "integer" && value.is_number_integer()) ||
              (want == "number" && value.is_number());
    if (!ok) return "argument '" + key + "' must be a " + want;
  }
  return std::nullopt;
}

namespace detail {
namespace {

constexpr char WEBHOOK_REFUSAL[] =
    "Webhook delivery is not offered: it needs an authenticated principal, which this local "
    "server has not. Use events/poll or events/stream.";

const EventFeed* find_feed(const State& st, const std::string& name) {
  for (const EventFeed& f : st.events->feeds) {
    if (f.type.name == name) return &f;
  }
  return nullptr;
}

json error_json(const EventError& e) {
  json error = json::object();
  error["code"] = e.code;
  error["message"] = e.message;
  if (!e.data.is_null()) error["data"] = e.data;
  return error;
}

// A result of the extension: complete, with our identity as in every modern result.
json finished(const State& st, json result) {
  return complete_result(std::move(result), server_info_json(st));
}

json list_result(const State& st) {
  json events = json::array();
  for (const EventFeed& f : st.events->feeds) {
    json entry = json::object();
    entry["name"] = f.type.name;
    entry["description"] = f.type.description;
    entry["delivery"] = json::array({"poll", "push"});
    entry["inputSchema"] = f.type.input_schema;
    entry["payloadSchema"] = f.type.payload_schema;
    events.push_back(entry);
  }
  return json{{"events", events}};
}

// What a poll or a stream asks for, checked before anything is read.
struct Subscription {
  const EventFeed* feed = nullptr;
  ReadRequest request;
  long long heartbeat_ms = DEFAULT_HEARTBEAT_MS;
};

std::optional<std::int64_t> optional_integer(const json& params, const char* key, bool& bad) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::int64_t>();
}

std::variant<Subscription, EventError> read_subscription(const State& st, const std::string& method,
                                                         const json& params) {
  auto invalid = [](const std::string& message) {
    return EventError{INVALID_PARAMS, "Invalid params: " + message, json()};
  };
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
    return invalid(method + " needs the event type's name in params.name");
  const std::string name = params["name"].get<std::string>();
  Subscription sub;
  sub.feed = find_feed(st, name);
  if (!sub.feed)
    return EventError{EVENT_NOT_FOUND, "Unknown event type: " + name, json{{"kind", "event"}}};
  json args = params.contains("arguments") ? params["arguments"] : json();
  if (auto fault = argument_fault(sub.feed->type, args)) return invalid(*fault);
  sub.request.arguments = args.is_null() ? json::object() : args;
  if (auto it = params.find("cursor"); it != params.end() && !it->is_null()) {
    if (!it->is_string()) return invalid("cursor must be a string or null");
    sub.request.cursor = it->get<std::string>();
  }
  bool bad = false;
  auto max_events = optional_integer(params, "maxEvents", bad);
  if (bad || (max_events && *max_events < 1))
    return invalid("maxEvents must be an integer of 1 or more");
  sub.request.max_events =
      max_events
          ? static_cast<std::size_t>(std::min<std::int64_t>(*max_events, MAX_EVENTS_PER_ANSWER))
          : (method == "events/poll" ? DEFAULT_POLL_EVENTS : MAX_EVENTS_PER_ANSWER);
  auto max_age = optional_integer(params, "maxAgeMs", bad);
  if (bad || (max_age && *max_age < 0)) return invalid("maxAgeMs must be an integer of 0 or more");
  sub.request.max_age_ms = max_age;
  auto heartbeat = optional_integer(params, "heartbeatMs", bad);
  if (bad || (heartbeat && *heartbeat < 1))
    return invalid("heartbeatMs must be a positive integer");
  if (heartbeat)
    sub.heartbeat_ms = std::clamp<long long>(*heartbeat, MIN_HEARTBEAT_MS, MAX_HEARTBEAT_MS);
  return sub;
}

json occurrence_json(const EventFeed& feed, const Occurrence& o, bool with_cursor) {
  json out = json::object();
  out["eventId"] = o.event_id;
  out["name"] = feed.type.name;
  out["timestamp"] = o.timestamp;
  out["data"] = o.data;
  if (with_cursor) out["cursor"] = o.cursor;
  return out;
}

// Runs `work` on a thread of its own as a request of the client: counted with the tool
// calls (their limit and the drain apply), cancellable, answered once unless cancelled.
void run_request(const std::shared_ptr<State>& st, const json& id,
                 std::function<json(const std::function<bool()>& cancelled)> work) {
  auto cancelled = admit(*st, id, st->max_concurrent_calls, "requests");
  if (!cancelled) return;
  std::thread([st, id, cancelled, work = std::move(work)] {
    json answer;
    try {
      answer = work([cancelled] { return cancelled->load(); });
    } catch (const std::exception& e) {
      answer = make_error(id, INTERNAL_ERROR, std::string("Internal error: ") + e.what());
    }
    finish(*st, id, answer, *cancelled);
  }).detach();
}

// Holds a batch to what one answer may carry, as the events are written: an event that alone
// is larger is passed over (truncated), and where the next one would not fit the batch ends
// at the cursor of the last one taken, with more to come. A feed counts sizes before it
// reads; this counts what is written, escapes included.
void bound_batch(const EventFeed& feed, Batch& b, std::size_t max_bytes) {
  std::vector<Occurrence> kept;
  std::size_t total = 0;
  std::optional<std::string> last;
  for (Occurrence& o : b.events) {
    const std::size_t size =
        occurrence_json(feed, o, true).dump(-1, ' ', false, json::error_handler_t::replace).size();
    if (size > max_bytes) {
      b.truncated = true;
      last = o.cursor;
      continue;
    }
    if (total + size > max_bytes) {
      b.has_more = true;
      b.cursor = *last;
      break;
    }
    total += size;
    last = o.cursor;
    kept.push_back(std::move(o));
  }
  b.events = std::move(kept);
}

json poll_answer(const State& st, const json& id, const EventFeed& feed, const ReadRequest& req) {
  ReadOutcome outcome = feed.read(req);
  if (auto* e = std::get_if<EventError>(&outcome))
    return error_with_data(id, e->code, e->message, e->data);
  Batch& b = std::get<Batch>(outcome);
  bound_batch(feed, b, MAX_ANSWER_EVENT_BYTES);
  json events = json::array();
  for (const Occurrence& o : b.events) events.push_back(occurrence_json(feed, o, false));
  json result = json::object();
  result["events"] = events;
  result["cursor"] = b.cursor;
  result["truncated"] = b.truncated;
  result["hasMore"] = b.has_more;
  result["nextPollMs"] = b.has_more ? 0 : NEXT_POLL_MS;
  return make_result(id, finished(st, result));
}

void run_stream(std::shared_ptr<State> st, const EventFeed* feed, json id, ReadRequest req,
                Batch first, std::string token, long long heartbeat_ms,
                std::shared_ptr<StreamStop> stop) {
  const json meta = json{{SUBSCRIPTION_ID_KEY, id}};
  const sys::Sys& sys = st->sys;
  double last_sent = 0;
  auto notify = [&](const std::string& method, json params) {
    if (stop->cancelled.load()) return;
    params["_meta"] = meta;
    st->send(make_notification(method, params));
    last_sent = sys.monotonic_now();
  };
  // The confirmation names where delivery starts, before the events that follow it, so
  // that a client keeping it loses none of them.
  auto active = [&](const Batch& b) {
    json params = json::object();
    params["cursor"] = !b.start_cursor.empty() ? b.start_cursor : req.cursor.value_or(b.cursor);
    params["truncated"] = b.truncated;
    params["heartbeatMs"] = heartbeat_ms;
    notify("notifications/events/active", params);
  };
  auto deliver = [&](const Batch& b) {
    for (const Occurrence& o : b.events) {
      if (stop->stopped()) return;
      notify("notifications/events/event", occurrence_json(*feed, o, true));
    }
    req.cursor = b.cursor;
    req.continuing = true;
  };
  bound_batch(*feed, first, MAX_ANSWER_EVENT_BYTES);
  active(first);
  deliver(first);
  bool more = first.has_more;
  while (!stop->stopped()) {
    if (!more) {
      std::unique_lock<std::mutex> lock(st->calls_mutex);
      double next_look = sys.monotonic_now() + feed->look_seconds;
      double heartbeat_due = last_sent + heartbeat_ms / 1000.0;
      wait_until(sys, st->streams_wake, lock, std::min(next_look, heartbeat_due),
                 [&] { return stop->stopped(); });
      if (stop->stopped()) break;
    }
    std::string now_token = feed->change_token ? feed->change_token() : std::string();
    if (more || !feed->change_token || now_token.empty() || now_token != token) {
      ReadOutcome outcome = feed->read(req);
      if (auto* e = std::get_if<EventError>(&outcome)) {
        // A failed look is not the end of the subscription: the next one tries again.
        notify("notifications/events/error", json{{"error", error_json(*e)}});
        more = false;
      } else {
        Batch& b = std::get<Batch>(outcome);
        bound_batch(*feed, b, MAX_ANSWER_EVENT_BYTES);
        if (b.truncated) active(b);
        deliver(b);
        more = b.has_more;
        token = now_token;
      }
    }
    if (sys.monotonic_now() - last_sent >= heartbeat_ms / 1000.0)
      notify("notifications/events/heartbeat", json{{"cursor", *req.cursor}});
  }
  {
    std::lock_guard<std::mutex> lock(st->calls_mutex);
    st->streams.erase(id.dump());
  }
  if (!stop->cancelled.load()) {
    // The closing result carries nothing but its kind and the subscription, as the
    // extension words it for this one result.
    json result = json::object();
    result["resultType"] = "complete";
    result["_meta"] = meta;
    st->send(make_result(id, result));
  }
  std::lock_guard<std::mutex> lock(st->calls_mutex);
  --st->stream_count;
  st->calls_done.notify_all();
}

void start_stream(const std::shared_ptr<State>& st, const json& id, Subscription sub) {
  auto stop = std::make_shared<StreamStop>();
  {
    std::lock_guard<std::mutex> lock(st->calls_mutex);
    if (st->running.count(id.dump()) || st->streams.count(id.dump())) {
      st->send(make_error(id, INVALID_REQUEST, "A request with this id is still running"));
      return;
    }
    if (st->stream_count >= MAX_STREAMS) {
      st->send(error_with_data(id, EVENT_RESOURCE_EXHAUSTED,
                               "This client already holds " + std::to_string(MAX_STREAMS) +
                                   " event streams, the most it may",
                               json{{"limit", "subscriptions"}, {"max", MAX_STREAMS}}));
      return;
    }
    st->streams[id.dump()] = stop;
    ++st->stream_count;
  }
  // The first read runs on the stream's thread too (a feed may ask the bridge), and an
  // invalid cursor is answered with an error before any notification: no stream opens.
  std::thread([st, id, sub, stop]() mutable {
    const EventFeed* feed = sub.feed;
    sub.request.cancelled = [stop] { return stop->stopped(); };
    std::string token = feed->change_token ? feed->change_token() : std::string();
    ReadOutcome first = feed->read(sub.request);
    if (auto* e = std::get_if<EventError>(&first)) {
      {
        std::lock_guard<std::mutex> lock(st->calls_mutex);
        st->streams.erase(id.dump());
      }
      if (!stop->cancelled.load()) st->send(error_with_data(id, e->code, e->message, e->data));
      std::lock_guard<std::mutex> lock(st->calls_mutex);
      --st->stream_count;
      st->calls_done.notify_all();
      return;
    }
    run_stream(st, feed, id, sub.request, std::get<Batch>(std::move(first)), std::move(token),
               sub.heartbeat_ms, stop);
  }).detach();
}

}  // namespace

// The extension is defined for 2026-07-28 and later: it rests on each request's own
// capabilities, which a session opened by `initialize` has not. There it does not exist,
// whatever the client declared at the handshake, and the session never asks here.
bool events_offered(const State& st, const json& capabilities) {
  return st.events && declares_events(capabilities);
}

bool handle_events(const std::shared_ptr<State>& st, const json& id, const std::string& method,
                   const json& params, const json& capabilities) {
  if (method.rfind("events/", 0) != 0 || !events_offered(*st, capabilities)) return false;
  if (method == "events/list") {
    if (params.is_object() && params.contains("cursor") && !params["cursor"].is_null()) {
      // Every type fits on one page, so no page cursor was ever handed out.
      st->send(make_error(id, INVALID_PARAMS,
                          "Invalid params: events/list has one page; this cursor is not ours"));
      return true;
    }
    st->send(make_result(id, finished(*st, list_result(*st))));
  } else if (method == "events/poll" || method == "events/stream") {
    auto sub = read_subscription(*st, method, params);
    if (auto* e = std::get_if<EventError>(&sub)) {
      st->send(error_with_data(id, e->code, e->message, e->data));
      return true;
    }
    Subscription s = std::get<Subscription>(std::move(sub));
    if (method == "events/stream") {
      start_stream(st, id, std::move(s));
      return true;
    }
    run_request(st, id, [st, id, s](const std::function<bool()>& cancelled) {
      ReadRequest request = s.request;
      request.cancelled = cancelled;
      return poll_answer(*st, id, *s.feed, request);
    });
  } else if (method == "events/subscribe" || method == "events/unsubscribe") {
    st->send(error_with_data(id, EVENT_UNSUPPORTED, WEBHOOK_REFUSAL,
                             json{{"feature", "deliveryMode"}, {"value", "webhook"}}));
  } else {
    return false;
  }
  return true;
}

void close_streams(State& st) {
  std::lock_guard<std::mutex> lock(st.calls_mutex);
  for (auto& [id, stop] : st.streams) stop->closing.store(true);
  if (st.channel_stop) st.channel_stop->closing.store(true);
  st.streams_wake.notify_all();
}

bool channel_offered(const State& st) { return st.channel && st.channel.get(); }

namespace {

// The channel's push from `position`: it looks like a stream and writes each message as the
// host's channel notification once the client is initialized.
void run_channel(std::shared_ptr<State> st, std::shared_ptr<StreamStop> stop, std::string position,
                 std::string token) {
  const Channel& channel = *st->channel.get();
  const sys::Sys& sys = st->sys;
  const std::function<bool()> stopped = [stop] { return stop->stopped(); };
  bool more = false;
  while (!stop->stopped()) {
    if (!more) {
      std::unique_lock<std::mutex> lock(st->calls_mutex);
      wait_until(sys, st->streams_wake, lock, sys.monotonic_now() + channel.look_seconds,
                 [&] { return stop->stopped(); });
      if (stop->stopped()) break;
    }
    if (!st->client_initialized.load()) continue;
    std::string now_token = channel.change_token ? channel.change_token() : std::string();
    if (!more && channel.change_token && !now_token.empty() && now_token == token &&
        !position.empty())
      continue;
    ChannelRead got = channel.read(position, stopped);
    for (const ChannelMessage& m : got.messages) {
      if (stop->stopped()) break;
      json meta = json::object();
      for (const auto& [k, v] : m.meta) meta[k] = v;
      st->send(
          make_notification(CHANNEL_NOTIFICATION, json{{"content", m.content}, {"meta", meta}}));
    }
    more = got.more;
    token = now_token;
  }
  std::lock_guard<std::mutex> lock(st->calls_mutex);
  --st->stream_count;
  st->calls_done.notify_all();
}

}  // namespace

void start_channel(const std::shared_ptr<State>& st) {
  if (!channel_offered(*st)) return;
  auto stop = std::make_shared<StreamStop>();
  {
    std::lock_guard<std::mutex> lock(st->calls_mutex);
    if (st->channel_stop) return;
    st->channel_stop = stop;
    ++st->stream_count;
  }
  // The starting point is taken before the client has our answer, so that what arrives from
  // then on is delivered.
  const Channel& channel = *st->channel.get();
  std::string token = channel.change_token ? channel.change_token() : std::string();
  std::string position;
  if (channel.start)
    position = channel.start(token);
  else
    channel.read(position, [stop] { return stop->stopped(); });
  std::thread(run_channel, st, stop, std::move(position), std::move(token)).detach();
}

}  // namespace detail
}  // namespace mcp
