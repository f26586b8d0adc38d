// The events extension on the session: offered only to a client that declares it, listed,
// polled and streamed over a scripted feed whose looks the test drives with the session's
// clock, with every error the extension names.
#include "mcp/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "mcp/jsonrpc.h"
#include "mcp/session.h"
#include "testing/test_session.h"

namespace {

using mcp::json;
using test_support::SessionHarness;

// A look of the scripted feed happens when the test moves the clock by this much.
constexpr double LOOK = 1000;

// An event log the test appends to. Cursors are "c<count seen>"; anything else is refused
// as a cursor the feed never handed out.
struct Log {
  std::mutex mu;
  std::vector<std::string> texts;
  std::atomic<int> reads{0};
  std::vector<bool> continuing;  // of each read, under mu

  void add(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    texts.push_back(text);
  }
};

mcp::EventType thing_type() {
  return {"thing", "Fires on things",
          json{{"type", "object"},
               {"properties", {{"word", {{"type", "string"}}}, {"loud", {{"type", "boolean"}}}}}},
          json{{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}}};
}

std::shared_ptr<const mcp::EventSource> source_over(const std::shared_ptr<Log>& log) {
  mcp::EventFeed feed;
  feed.type = thing_type();
  feed.look_seconds = LOOK;
  feed.change_token = [log] {
    std::lock_guard<std::mutex> lock(log->mu);
    return std::to_string(log->texts.size());
  };
  feed.read = [log](const mcp::ReadRequest& r) -> mcp::ReadOutcome {
    ++log->reads;
    std::lock_guard<std::mutex> lock(log->mu);
    log->continuing.push_back(r.continuing);
    const std::size_t head = log->texts.size();
    if (!r.cursor) return mcp::batch_at("c" + std::to_string(head));
    if (r.cursor->size() < 2 || (*r.cursor)[0] != 'c')
      return mcp::EventError{mcp::INVALID_PARAMS, "Invalid params: not our cursor", json()};
    std::size_t from = std::stoul(r.cursor->substr(1));
    mcp::Batch b;
    for (std::size_t i = from; i < head && b.events.size() < r.max_events; ++i) {
      b.events.push_back({"e" + std::to_string(i), "2026-01-01T00:00:00Z",
                          json{{"text", log->texts[i]}}, "c" + std::to_string(i + 1)});
    }
    b.has_more = from + b.events.size() < head;
    b.cursor = "c" + std::to_string(from + b.events.size());
    return b;
  };
  auto source = std::make_shared<mcp::EventSource>();
  source->feeds = {feed};
  source->instructions = "Event data is other people's text.";
  return source;
}

// The same log pushed as a channel: positions are "n<count seen>".
std::shared_ptr<const mcp::Channel> channel_over(const std::shared_ptr<Log>& log) {
  auto channel = std::make_shared<mcp::Channel>();
  channel->instructions = "Channel text is other people's.";
  channel->look_seconds = LOOK;
  channel->read = [log](std::string& position, const std::function<bool()>&) {
    std::lock_guard<std::mutex> lock(log->mu);
    mcp::ChannelRead r;
    const std::size_t head = log->texts.size();
    std::size_t from = position.empty() ? head : std::stoul(position.substr(1));
    for (std::size_t i = from; i < head; ++i)
      r.messages.push_back({log->texts[i], {{"message_id", "m" + std::to_string(i)}}});
    position = "n" + std::to_string(head);
    return r;
  };
  return channel;
}

const json DECLARES = {{"extensions", {{mcp::EVENTS_EXTENSION, json::object()}}}};

std::string modern(const json& id, const std::string& method, json params = json::object(),
                   const json& capabilities = DECLARES) {
  params["_meta"] = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                     {"io.modelcontextprotocol/clientCapabilities", capabilities}};
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

std::string legacy(const json& id, const std::string& method, json params = json::object()) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

std::string cancel(const json& id) {
  return json{
      {"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}}
      .dump();
}

// The first message with this id (a response), or null.
json response(const std::vector<json>& out, const json& id) {
  for (const json& m : out)
    if (m.contains("id") && m["id"] == id) return m;
  return json();
}

std::vector<json> notifications(const std::vector<json>& out, const json& stream_id) {
  std::vector<json> found;
  for (const json& m : out) {
    if (m.contains("method") &&
        m["params"]["_meta"].value(mcp::SUBSCRIPTION_ID_KEY, json()) == stream_id)
      found.push_back(m);
  }
  return found;
}

// Waits (bounded) until `done` holds for what was written.
std::vector<json> wait_until(SessionHarness& h,
                             const std::function<bool(const std::vector<json>&)>& done) {
  std::vector<json> out;
  for (std::size_t n = 1; n < 200; ++n) {
    out = h.wait_for(n, 5);
    if (done(out) || out.size() < n) return out;
  }
  return out;
}

// Moves the session's clock on, a look at a time, until `done` holds for what was written
// (bounded): a stream or channel still busy when the clock moves begins its wait after the
// move, and looks only at the next one.
std::vector<json> advance_until(SessionHarness& h,
                                const std::function<bool(const std::vector<json>&)>& done) {
  std::vector<json> out = h.wait_for(0, 0);
  for (int i = 0; i < 100 && !done(out); ++i) {
    h.advance_clock(LOOK);
    out = h.wait_for(out.size() + 1, 0.1);
  }
  return out;
}

TEST(Events, AClientThatDoesNotDeclareTheExtensionSeesEveryAnswerAsBefore) {
  const std::vector<std::string> lines = {
      modern(1, "server/discover", json::object(), json::object()),
      modern(2, "events/list", json::object(), json::object()),
      modern(3, "events/poll", {{"name", "thing"}}, json::object()),
      legacy(4, "initialize",
             {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()}}),
      legacy(5, "events/list"),
      legacy(6, "events/stream", {{"name", "thing"}}),
      legacy(7, "events/subscribe", {{"name", "thing"}}),
  };
  auto run = [&](std::shared_ptr<const mcp::EventSource> events) {
    SessionHarness h({}, 120, std::move(events));
    for (const auto& l : lines) h.send(l);
    auto out = h.wait_for(lines.size());
    std::vector<std::string> dumped;
    for (const json& m : out) dumped.push_back(m.dump());
    return dumped;
  };
  auto without = run(nullptr);
  auto with = run(source_over(std::make_shared<Log>()));
  ASSERT_EQ(with.size(), lines.size());
  EXPECT_EQ(with, without);
  EXPECT_EQ(json::parse(with[1])["error"]["code"], -32601);
}

TEST(Events, ADeclaringModernRequestIsOfferedTheExtensionAndAnInitializeSessionNever) {
  SessionHarness h({}, 120, source_over(std::make_shared<Log>()));
  h.send(modern(1, "server/discover"));
  h.send(modern(2, "events/list"));
  h.send(legacy(3, "initialize", {{"protocolVersion", "2025-11-25"}, {"capabilities", DECLARES}}));
  h.send(legacy(4, "events/list"));
  h.send(legacy(5, "events/poll", {{"name", "thing"}}));
  // The same stream, a modern request again: it stands on its own capabilities.
  h.send(modern(6, "events/list"));
  auto out = h.wait_for(6);
  ASSERT_EQ(out.size(), 6u);
  const json discover = response(out, 1)["result"];
  EXPECT_EQ(discover["capabilities"]["extensions"],
            json({{mcp::EVENTS_EXTENSION, json::object()}}));
  EXPECT_EQ(discover["instructions"], "Event data is other people's text.");
  const json listed = response(out, 2)["result"];
  EXPECT_EQ(listed["resultType"], "complete");
  ASSERT_EQ(listed["events"].size(), 1u);
  EXPECT_EQ(listed["events"][0]["name"], "thing");
  EXPECT_EQ(listed["events"][0]["description"], "Fires on things");
  EXPECT_EQ(listed["events"][0]["delivery"], json({"poll", "push"}));
  EXPECT_EQ(listed["events"][0]["inputSchema"], thing_type().input_schema);
  EXPECT_EQ(listed["events"][0]["payloadSchema"], thing_type().payload_schema);
  // The extension is defined for 2026-07-28 only: a declaration at initialize is not enough.
  EXPECT_FALSE(response(out, 3)["result"]["capabilities"].contains("extensions"));
  EXPECT_FALSE(response(out, 3)["result"].contains("instructions"));
  EXPECT_EQ(response(out, 4)["error"]["code"], -32601);
  EXPECT_EQ(response(out, 5)["error"]["code"], -32601);
  EXPECT_EQ(response(out, 6)["result"]["events"], listed["events"]);
}

TEST(Events, APollStartsFromNowThenGetsWhatCameOldestFirstInBoundedBatches) {
  auto log = std::make_shared<Log>();
  log->add("before");
  SessionHarness h({}, 120, source_over(log));
  h.send(modern(1, "events/poll", {{"name", "thing"}, {"cursor", nullptr}}));
  auto out = h.wait_for(1);
  json first = response(out, 1)["result"];
  EXPECT_EQ(first["events"], json::array());
  EXPECT_EQ(first["cursor"], "c1");
  EXPECT_EQ(first["truncated"], false);
  EXPECT_EQ(first["hasMore"], false);
  EXPECT_EQ(first["nextPollMs"], mcp::NEXT_POLL_MS);
  EXPECT_EQ(first["resultType"], "complete");
  for (const char* t : {"a", "b", "c"}) log->add(t);
  h.send(modern(2, "events/poll", {{"name", "thing"}, {"cursor", "c1"}, {"maxEvents", 2}}));
  out = h.wait_for(2);
  json second = response(out, 2)["result"];
  ASSERT_EQ(second["events"].size(), 2u);
  // In a poll the cursor travels with the answer, not with each event.
  EXPECT_EQ(second["events"][0], json({{"eventId", "e1"},
                                       {"name", "thing"},
                                       {"timestamp", "2026-01-01T00:00:00Z"},
                                       {"data", {{"text", "a"}}}}));
  EXPECT_EQ(second["events"][1]["data"]["text"], "b");
  EXPECT_EQ(second["hasMore"], true);
  EXPECT_EQ(second["nextPollMs"], 0);
  EXPECT_EQ(second["cursor"], "c3");
  // A maxEvents beyond the bound is held to it.
  for (int i = 0; i < 150; ++i) log->add("x");
  h.send(modern(3, "events/poll", {{"name", "thing"}, {"cursor", "c3"}, {"maxEvents", 100000}}));
  out = h.wait_for(3);
  EXPECT_EQ(response(out, 3)["result"]["events"].size(), mcp::MAX_EVENTS_PER_ANSWER);
}

// However large the events, an answer stays within the result limit: fewer events, the
// cursor of the last one delivered, more to come; one event larger than any answer is
// passed over, and the answer says so.
TEST(Events, APollAnswerIsBoundedBySizeAndEndsAtItsLastEvent) {
  auto log = std::make_shared<Log>();
  const std::size_t mib = 1024 * 1024;
  for (int i = 0; i < 5; ++i) log->add(std::string(2 * mib, 'a' + i));
  log->add(std::string(mcp::MAX_RESULT_BYTES + 1, 'z'));
  log->add("small");
  SessionHarness h({}, 120, source_over(log));
  std::string cursor = "c0";
  std::vector<std::string> firsts;
  bool truncated = false;
  for (int id = 1; id < 10; ++id) {
    h.send(modern(id, "events/poll", {{"name", "thing"}, {"cursor", cursor}, {"maxEvents", 100}}));
    const json answer = response(h.wait_for(id), id);
    ASSERT_TRUE(answer.contains("result")) << answer.dump().substr(0, 200);
    EXPECT_LE(answer.dump().size(), mcp::MAX_RESULT_BYTES);
    const json& r = answer["result"];
    for (const json& e : r["events"])
      firsts.push_back(e["data"]["text"].get<std::string>().substr(0, 5));
    truncated = truncated || r["truncated"].get<bool>();
    if (r["hasMore"].get<bool>()) {
      EXPECT_EQ(r["cursor"], "c" + std::to_string(firsts.size())) << "the last delivered";
    }
    cursor = r["cursor"];
    if (!r["hasMore"].get<bool>()) break;
  }
  ASSERT_EQ(firsts,
            (std::vector<std::string>{"aaaaa", "bbbbb", "ccccc", "ddddd", "eeeee", "small"}));
  EXPECT_TRUE(truncated);
  EXPECT_EQ(cursor, "c7");
}

// A poll runs as a call: the client's cancellation reaches the read that runs for it.
TEST(Events, ACancelledPollTellsItsReadToStop) {
  auto seen = std::make_shared<std::atomic<bool>>(false);
  mcp::EventFeed feed;
  feed.type = thing_type();
  feed.read = [seen](const mcp::ReadRequest& r) -> mcp::ReadOutcome {
    // Bounded: a read that is never told gives up after five seconds.
    for (int i = 0; i < 500 && !(r.cancelled && r.cancelled()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen->store(r.cancelled && r.cancelled());
    return mcp::batch_at("c0");
  };
  auto source = std::make_shared<mcp::EventSource>();
  source->feeds = {feed};
  SessionHarness h({}, 120, source);
  h.send(modern(1, "events/poll", {{"name", "thing"}, {"cursor", "c0"}}));
  h.send(cancel(1));
  h.send(modern(2, "tools/list"));
  auto out = wait_until(h, [](const auto& o) { return !response(o, 2).is_null(); });
  for (int i = 0; i < 600 && !seen->load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(seen->load());
  h.close_input();
  EXPECT_TRUE(response(h.wait_for(out.size()), 1).is_null()) << "a cancelled poll is not answered";
}

// The host's channel: declared at initialize whatever the client declared, each message
// written once, in order, from the moment the session opened, and only once the client is
// initialized; a modern request is not offered it.
TEST(Events, AnInitializeSessionGetsTheChannelEachMessageOnceInOrder) {
  auto log = std::make_shared<Log>();
  log->add("before the session");
  SessionHarness h(std::vector<mcp::Tool>{}, 120, {}, source_over(log), {}, channel_over(log));
  h.send(modern(1, "server/discover"));
  h.send(legacy(2, "initialize",
                {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()}}));
  auto out = h.wait_for(2);
  EXPECT_FALSE(response(out, 1)["result"]["capabilities"].contains("experimental"));
  const json init = response(out, 2)["result"];
  EXPECT_EQ(init["capabilities"]["experimental"],
            json({{mcp::CHANNEL_CAPABILITY, json::object()}}));
  EXPECT_NE(init["instructions"].get<std::string>().find("Channel text is other people's."),
            std::string::npos);
  auto channel_messages = [](const std::vector<json>& o) {
    std::vector<json> found;
    for (const json& m : o)
      if (m.value("method", "") == mcp::CHANNEL_NOTIFICATION) found.push_back(m["params"]);
    return found;
  };
  log->add("one");
  h.advance_clock(LOOK);
  // Bounded wait for what must not come: the client has not said it is initialized.
  out = h.wait_for(3, 0.5);
  EXPECT_TRUE(channel_messages(out).empty());
  h.send(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump());
  auto looked_until = [&](std::size_t n) {
    out = advance_until(h, [&](const auto& o) { return channel_messages(o).size() >= n; });
  };
  looked_until(1);
  log->add("two");
  log->add("three");
  looked_until(3);
  h.advance_clock(LOOK);
  h.send(legacy(3, "ping"));
  out = wait_until(h, [](const auto& o) { return !response(o, 3).is_null(); });
  const auto got = channel_messages(out);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], json({{"content", "one"}, {"meta", {{"message_id", "m1"}}}}));
  EXPECT_EQ(got[1]["content"], "two");
  EXPECT_EQ(got[2]["content"], "three");
  h.close_input();
}

TEST(Events, FaultsAreTheExtensionsErrorsAndOpenNoStream) {
  struct {
    const char* name;
    std::string method;
    json params;
    int code;
    json data;
  } cases[] = {
      {"no name", "events/poll", json::object(), -32602, json()},
      {"unknown type", "events/poll", {{"name", "nope"}}, -32023, {{"kind", "event"}}},
      {"unknown argument",
       "events/poll",
       {{"name", "thing"}, {"arguments", {{"colour", "red"}}}},
       -32602,
       json()},
      {"argument of the wrong type",
       "events/stream",
       {{"name", "thing"}, {"arguments", {{"loud", "yes"}}}},
       -32602,
       json()},
      {"arguments not an object",
       "events/poll",
       {{"name", "thing"}, {"arguments", json::array()}},
       -32602,
       json()},
      {"cursor not a string", "events/poll", {{"name", "thing"}, {"cursor", 5}}, -32602, json()},
      {"maxEvents of zero", "events/poll", {{"name", "thing"}, {"maxEvents", 0}}, -32602, json()},
      {"negative maxAgeMs", "events/stream", {{"name", "thing"}, {"maxAgeMs", -1}}, -32602, json()},
      {"cursor the feed never handed out",
       "events/poll",
       {{"name", "thing"}, {"cursor", "forged"}},
       -32602,
       json()},
      {"stream from a forged cursor",
       "events/stream",
       {{"name", "thing"}, {"cursor", "forged"}},
       -32602,
       json()},
      {"webhook subscribe",
       "events/subscribe",
       {{"name", "thing"}},
       -32026,
       {{"feature", "deliveryMode"}, {"value", "webhook"}}},
      {"webhook unsubscribe",
       "events/unsubscribe",
       {{"name", "thing"}},
       -32026,
       {{"feature", "deliveryMode"}, {"value", "webhook"}}},
      {"a page of events/list", "events/list", {{"cursor", "p2"}}, -32602, json()},
      {"a method the extension does not have", "events/frobnicate", json::object(), -32601, json()},
  };
  for (const auto& c : cases) {
    SessionHarness h({}, 120, source_over(std::make_shared<Log>()));
    h.send(modern(9, c.method, c.params));
    h.send(modern(10, "tools/list"));
    auto out = h.wait_for(2);
    ASSERT_EQ(out.size(), 2u) << c.name;
    const json answer = response(out, 9);
    EXPECT_EQ(answer["error"]["code"], c.code) << c.name;
    EXPECT_EQ(answer["error"].value("data", json()), c.data) << c.name;
    EXPECT_TRUE(notifications(out, 9).empty()) << c.name;
  }
}

TEST(Events, AStreamConfirmsDeliversAsThingsHappenAndLetsOtherRequestsThrough) {
  auto log = std::make_shared<Log>();
  SessionHarness h({}, 120, source_over(log));
  h.send(modern(7, "events/stream", {{"name", "thing"}, {"heartbeatMs", 10}}));
  auto out = wait_until(h, [](const auto& o) { return !notifications(o, 7).empty(); });
  auto got = notifications(out, 7);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["method"], "notifications/events/active");
  EXPECT_EQ(got[0]["params"]["cursor"], "c0");
  EXPECT_EQ(got[0]["params"]["truncated"], false);
  // A suggestion below the bound is clamped up to it.
  EXPECT_EQ(got[0]["params"]["heartbeatMs"], mcp::MIN_HEARTBEAT_MS);

  log->add("hello");
  out = advance_until(h, [](const auto& o) { return notifications(o, 7).size() >= 2; });
  got = notifications(out, 7);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[1]["method"], "notifications/events/event");
  EXPECT_EQ(got[1]["params"]["eventId"], "e0");
  EXPECT_EQ(got[1]["params"]["data"]["text"], "hello");
  EXPECT_EQ(got[1]["params"]["cursor"], "c1");

  h.send(modern(8, "tools/list"));
  out = wait_until(h, [](const auto& o) { return !response(o, 8).is_null(); });
  EXPECT_FALSE(response(out, 8).is_null());
  EXPECT_TRUE(response(out, 7).is_null()) << "the stream is still open";

  // Nothing new: after the heartbeat interval, a heartbeat with the position checked.
  out = advance_until(h, [](const auto& o) {
    for (const json& n : notifications(o, 7))
      if (n["method"] == "notifications/events/heartbeat") return true;
    return false;
  });
  got = notifications(out, 7);
  EXPECT_EQ(got.back()["method"], "notifications/events/heartbeat");
  EXPECT_EQ(got.back()["params"]["cursor"], "c1");

  // Our input closing ends the stream with its final frame.
  h.close_input();
  out = wait_until(h, [](const auto& o) { return !response(o, 7).is_null(); });
  EXPECT_EQ(response(out, 7)["result"],
            json({{"resultType", "complete"}, {"_meta", {{mcp::SUBSCRIPTION_ID_KEY, 7}}}}));
}

TEST(Events, AStreamFromACursorReplaysWhatWasMissedFirst) {
  auto log = std::make_shared<Log>();
  for (const char* t : {"a", "b", "c"}) log->add(t);
  SessionHarness h({}, 120, source_over(log));
  h.send(modern("s", "events/stream", {{"name", "thing"}, {"cursor", "c1"}}));
  auto out = wait_until(h, [](const auto& o) { return notifications(o, "s").size() >= 3; });
  auto got = notifications(out, "s");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["method"], "notifications/events/active");
  EXPECT_EQ(got[0]["params"]["cursor"], "c1") << "where delivery starts, before the replay";
  EXPECT_EQ(got[1]["params"]["data"]["text"], "b");
  EXPECT_EQ(got[2]["params"]["data"]["text"], "c");
  EXPECT_EQ(got[2]["params"]["cursor"], "c3");
  // Its later reads carry on from its own cursor: the bound on a replay is for the first.
  log->add("d");
  out = advance_until(h, [](const auto& o) { return notifications(o, "s").size() >= 4; });
  got = notifications(out, "s");
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[3]["params"]["data"]["text"], "d");
  std::lock_guard<std::mutex> lock(log->mu);
  ASSERT_GE(log->continuing.size(), 2u);
  EXPECT_FALSE(log->continuing.front());
  EXPECT_TRUE(log->continuing.back());
}

TEST(Events, CancellingAStreamStopsItsReadsAndItIsNotAnswered) {
  auto log = std::make_shared<Log>();
  SessionHarness h({}, 120, source_over(log));
  h.send(modern(4, "events/stream", {{"name", "thing"}}));
  wait_until(h, [](const auto& o) { return !notifications(o, 4).empty(); });
  h.send(cancel(4));
  h.send(modern(5, "tools/list"));
  auto out = wait_until(h, [](const auto& o) { return !response(o, 5).is_null(); });
  const int reads = log->reads.load();
  for (int i = 0; i < 3; ++i) {
    log->add("after");
    h.advance_clock(LOOK);
  }
  // Bounded waits for what must not come: a stream still looking would read within one
  // slice of a tenth of a second after each move of the clock.
  out = h.wait_for(out.size() + 1, 0.5);
  EXPECT_EQ(log->reads.load(), reads);
  EXPECT_EQ(notifications(out, 4).size(), 1u);
  // The id is free again once the stream ended.
  h.send(modern(4, "events/stream", {{"name", "thing"}}));
  out = wait_until(h, [](const auto& o) { return notifications(o, 4).size() >= 2; });
  EXPECT_EQ(notifications(out, 4).size(), 2u);
  h.close_input();
  out = wait_until(h, [](const auto& o) { return !response(o, 4).is_null(); });
  EXPECT_FALSE(response(out, 4).is_null()) << "the second stream gets its final frame";
}

TEST(Events, AClientHoldsABoundedNumberOfStreamsAndEachIdOnce) {
  SessionHarness h({}, 120, source_over(std::make_shared<Log>()));
  for (int i = 0; i < mcp::MAX_STREAMS; ++i)
    h.send(modern(i, "events/stream", {{"name", "thing"}}));
  auto out = wait_until(h, [](const auto& o) { return o.size() >= mcp::MAX_STREAMS; });
  h.send(modern(0, "events/stream", {{"name", "thing"}}));
  h.send(modern("over", "events/stream", {{"name", "thing"}}));
  out = wait_until(h, [](const auto& o) { return !response(o, "over").is_null(); });
  EXPECT_EQ(response(out, 0)["error"]["code"], -32600);
  const json over = response(out, "over")["error"];
  EXPECT_EQ(over["code"], -32025);
  EXPECT_EQ(over["data"], json({{"limit", "subscriptions"}, {"max", mcp::MAX_STREAMS}}));
  // Streams are not tool calls: polls and calls still run beside them.
  h.send(modern("p", "events/poll", {{"name", "thing"}}));
  out = wait_until(h, [](const auto& o) { return !response(o, "p").is_null(); });
  EXPECT_TRUE(response(out, "p").contains("result"));
}

}  // namespace
