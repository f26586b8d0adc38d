// The revision of 2026-07-28 on the same stream as the older ones: requests that carry their
// own version and capabilities, refused exactly when their envelope is wrong, results with
// resultType and cache hints, and a question answered through a retry of the call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include "mcp/era.h"
#include "mcp/session.h"
#include "testing/ask_tool.h"
#include "testing/test_session.h"

namespace {

using mcp::json;
using test_support::Asker;
using test_support::SessionHarness;
using test_support::tool_answer;

const json SERVER_INFO = {{"name", "whatsapp"}, {"version", "1.2.3"}};

// Builds the _meta of a modern request: revision, client info and client capabilities.
// Capabilities default to an empty object, which declares no elicitation, so a call made with it
// cannot be asked a question.
json meta(const json& capabilities = json::object()) {
  return json{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
              {"io.modelcontextprotocol/clientInfo", {{"name", "t"}, {"version", "1"}}},
              {"io.modelcontextprotocol/clientCapabilities", capabilities}};
}

std::string request(const json& id, const std::string& method, json params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}
      .dump();
}

// Sets _meta on the given params, replacing any _meta they already had. A test of a faulty
// envelope therefore builds its params by hand and sends them through request() instead.
std::string modern(const json& id, const std::string& method, json params = json::object(),
                   const json& capabilities = json::object()) {
  params["_meta"] = meta(capabilities);
  return request(id, method, std::move(params));
}

// Elicitation declared as an empty object. AClientThatCannotAnswerIsNotAsked shows that an
// elicitation object holding only url does not count as able to answer the form question.
const json ELICIT = {{"elicitation", json::object()}};

// The ask tool's text becomes the question's message, as first_round checks in inputRequests.
json ask_args(const std::string& text) {
  return json{{"name", "ask"}, {"arguments", {{"text", text}}}};
}

TEST(Modern, EnvelopeFaultsAreRefusedBeforeTheMethod) {
  // Every revision is listed as supported. Yet the last case, asking for 2025-11-25 in the modern
  // envelope, is still refused with -32022, because that version is reached through initialize.
  const json supported = {"2026-07-28", "2025-11-25", "2025-06-18",
                          "2025-03-26", "2024-11-05", "2024-10-07"};
  // One envelope fault per row: the error code and message expected, and error.data when that is
  // not null.
  struct {
    const char* name;
    json params;
    int code;
    const char* message;
    json data;
  } cases[] = {
      {"discover without _meta", json::object(), -32602,
       "Invalid params: the request has no _meta; protocol revision 2026-07-28 requires "
       "io.modelcontextprotocol/protocolVersion and io.modelcontextprotocol/clientCapabilities "
       "in it",
       json()},
      {"capabilities without a version",
       json{{"_meta", {{"io.modelcontextprotocol/clientCapabilities", json::object()}}}}, -32602,
       "Invalid params: _meta needs io.modelcontextprotocol/protocolVersion as a string", json()},
      {"a version that is not a string",
       json{{"_meta",
             {{"io.modelcontextprotocol/protocolVersion", 20260728},
              {"io.modelcontextprotocol/clientCapabilities", json::object()}}}},
       -32602, "Invalid params: _meta needs io.modelcontextprotocol/protocolVersion as a string",
       json()},
      {"no capabilities",
       json{{"_meta", {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}}}}, -32602,
       "Invalid params: _meta needs io.modelcontextprotocol/clientCapabilities as an object",
       json()},
      {"capabilities not an object",
       json{{"_meta",
             {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
              {"io.modelcontextprotocol/clientCapabilities", json::array()}}}},
       -32602,
       "Invalid params: _meta needs io.modelcontextprotocol/clientCapabilities as an object",
       json()},
      {"client info not an object",
       json{{"_meta",
             {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
              {"io.modelcontextprotocol/clientCapabilities", json::object()},
              {"io.modelcontextprotocol/clientInfo", "t"}}}},
       -32602, "Invalid params: io.modelcontextprotocol/clientInfo must be an object", json()},
      {"an unknown version",
       json{{"_meta",
             {{"io.modelcontextprotocol/protocolVersion", "1900-01-01"},
              {"io.modelcontextprotocol/clientCapabilities", json::object()}}}},
       -32022, "Unsupported protocol version",
       json{{"supported", supported}, {"requested", "1900-01-01"}}},
      {"a version opened by initialize",
       json{{"_meta",
             {{"io.modelcontextprotocol/protocolVersion", "2025-11-25"},
              {"io.modelcontextprotocol/clientCapabilities", json::object()}}}},
       -32022, "Unsupported protocol version",
       json{{"supported", supported}, {"requested", "2025-11-25"}}},
  };
  // Each fault is sent to all three methods, so the check on the envelope has to come before any
  // method-specific handling.
  for (const char* method : {"server/discover", "tools/list", "tools/call"}) {
    for (const auto& c : cases) {
      // Empty params are tried only on server/discover. Per the Era test, tools/list or tools/call
      // without _meta is an older-era request and would be served, not refused.
      if (c.params.empty() && std::string(method) != "server/discover") continue;
      Asker asker;
      // A fresh harness per case, so nothing left by an earlier case can change the answer.
      SessionHarness h({asker.tool()});
      json params = c.params;
      // update() adds name and arguments and leaves the faulty _meta as it is. A tools/call then
      // fails on its envelope, not on a missing tool name.
      if (std::string(method) == "tools/call") params.update(ask_args("q"));
      h.send(request(7, method, params));
      auto out = h.wait_for(1);
      ASSERT_EQ(out.size(), 1u) << method << ": " << c.name;
      json expected = {
          {"jsonrpc", "2.0"}, {"id", 7}, {"error", {{"code", c.code}, {"message", c.message}}}};
      // Only the -32022 cases carry data: the supported list and the version the request asked
      // for.
      if (!c.data.is_null()) expected["error"]["data"] = c.data;
      EXPECT_EQ(out[0], expected) << method << ": " << c.name;
    }
  }
}

TEST(Modern, DiscoverAndToolsListCarryResultTypeIdentityAndCacheHints) {
  Asker asker;
  SessionHarness h({asker.tool()});
  h.send(modern("d", "server/discover"));
  h.send(modern("l", "tools/list"));
  // An older-era request with no _meta, used to compare the same list across both eras.
  h.send(R"({"jsonrpc":"2.0","id":"old","method":"tools/list"})");
  auto out = h.wait_for(3);
  ASSERT_EQ(out.size(), 3u);
  // Compared without regard to the order of members.
  EXPECT_EQ(nlohmann::json::parse(out[0].dump()),
            nlohmann::json::parse(R"({"jsonrpc":"2.0","id":"d","result":{
      "resultType":"complete",
      "supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05","2024-10-07"],
      "capabilities":{"tools":{"listChanged":false}},
      "ttlMs":3600000,"cacheScope":"private",
      "_meta":{"io.modelcontextprotocol/serverInfo":{"name":"whatsapp","version":"1.2.3"}}}})"));
  // In the modern era, tools/list gains resultType, cache hints and server identity around the
  // same tools.
  const json& list = out[1]["result"];
  EXPECT_EQ(list["resultType"], "complete");
  EXPECT_EQ(list["ttlMs"], 3600000);
  EXPECT_EQ(list["cacheScope"], "private");
  EXPECT_EQ(list["_meta"]["io.modelcontextprotocol/serverInfo"], SERVER_INFO);
  EXPECT_EQ(list["tools"], out[2]["result"]["tools"]) << "the same tools in both eras";
  // The older result holds only its tools member, so none of the modern additions leak into it.
  EXPECT_EQ(out[2]["result"].size(), 1u) << "the older era's list is as it was";
}

TEST(Modern, MethodsTheRevisionRemovedAreUnknown) {
  Asker asker;
  SessionHarness h({asker.tool()});
  h.send(modern(1, "ping"));
  h.send(modern(2, "logging/setLevel", json{{"level", "info"}}));
  h.send(modern(3, "resources/list"));
  auto out = h.wait_for(3);
  ASSERT_EQ(out.size(), 3u);
  // ping's message names the revision that dropped it. resources/list, checked next, gets the
  // plain not-found message.
  EXPECT_EQ(out[0]["error"], json::parse(R"j({"code":-32601,
      "message":"Method not found: ping (not part of protocol revision 2026-07-28)"})j"));
  EXPECT_EQ(out[1]["error"]["code"], -32601);
  EXPECT_EQ(out[2]["error"],
            json::parse(R"({"code":-32601,"message":"Method not found: resources/list"})"));
}

// We send none of the notification types a listen request may ask for, so the
// acknowledgement agrees to none; the request is answered only when our input closes,
// and a cancelled one never, its id free again.
TEST(Modern, ListenIsAcknowledgedWithNothingAgreedAndClosedAtTheEnd) {
  Asker asker;
  SessionHarness h({asker.tool()});
  const json all = {{"toolsListChanged", true},
                    {"resourcesListChanged", true},
                    {"promptsListChanged", true},
                    {"resourceSubscriptions", {"ui://whatsapp/pairing"}}};
  // Ids 1, "b" and 2 open listens. "b" asks for no notification types at all, which is still
  // valid.
  h.send(modern(1, "subscriptions/listen", json{{"notifications", all}}));
  h.send(modern("b", "subscriptions/listen", json{{"notifications", json::object()}}));
  h.send(modern(2, "subscriptions/listen", json{{"notifications", all}}));
  // Cancels listen 2 only. Per listen.cc, a cancelled listen gets no answer and its id is freed.
  h.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
  // Reuses the freed id 2, which must now run as an ordinary call.
  h.send(modern(2, "tools/call", ask_args("after the cancel")));
  // params without notifications, expected to draw -32602.
  h.send(modern(3, "subscriptions/listen", json::object()));
  // Id 1 still belongs to an open listen, so this call must be refused.
  h.send(modern(1, "tools/call", ask_args("same id as a listen")));
  auto out = h.wait_for(6);
  ASSERT_EQ(out.size(), 6u);
  // The three acknowledgements are expected first, in send order. Each echoes its request's id as
  // subscriptionId and agrees to an empty set of notifications.
  for (int i = 0; i < 3; ++i) {
    const json id = out[i]["params"]["_meta"]["io.modelcontextprotocol/subscriptionId"];
    EXPECT_EQ(out[i], json({{"jsonrpc", "2.0"},
                            {"method", "notifications/subscriptions/acknowledged"},
                            {"params",
                             {{"notifications", json::object()},
                              {"_meta", {{"io.modelcontextprotocol/subscriptionId", id}}}}}}))
        << i;
    EXPECT_EQ(id, (json::array({1, "b", 2})[i]));
  }
  // Answers are keyed by id, so the checks do not depend on the order of the three replies.
  std::map<json, json> answers;
  for (std::size_t i = 3; i < out.size(); ++i) answers[out[i]["id"]] = out[i];
  // No elicitation was declared in modern(), so the ask tool reports unsupported instead of
  // asking.
  EXPECT_EQ(tool_answer(answers[2])["status"], "unsupported") << "the cancelled listen's id";
  EXPECT_EQ(answers[3]["error"]["code"], -32602);
  EXPECT_EQ(answers[1]["error"]["message"], "A request with this id is still running");

  // Closing input answers the two listens still open (1 and "b"). Cancelled 2 gets nothing, which
  // gives exactly 8 lines in all.
  h.close_input();
  out = h.wait_for(8);
  ASSERT_EQ(out.size(), 8u);
  std::map<json, json> closing;
  for (std::size_t i = 6; i < out.size(); ++i) closing[out[i]["id"]] = out[i]["result"];
  for (const json& id : {json(1), json("b")}) {
    EXPECT_EQ(closing[id], json({{"resultType", "complete"},
                                 {"_meta",
                                  {{"io.modelcontextprotocol/serverInfo", SERVER_INFO},
                                   {"io.modelcontextprotocol/subscriptionId", id}}}}))
        << id;
  }
}

// After `initialize`, a request with the modern envelope is still served as its envelope
// says, and the older session goes on as before around it.
TEST(Modern, BothErasOnOneStream) {
  Asker asker;
  SessionHarness h({asker.tool()});
  // initialize declares elicitation for the older session only.
  h.send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{"elicitation":{}},"clientInfo":{"name":"t","version":"1"}}})");
  h.send(modern(2, "tools/call", ask_args("modern?")));
  auto out = h.wait_for(2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(out[1]["id"], 2);
  // The modern call is judged by the capabilities in its own _meta, which are empty here.
  EXPECT_EQ(tool_answer(out[1])["status"], "unsupported")
      << "the modern call declared no elicitation itself; initialize's does not count";
  EXPECT_EQ(out[1]["result"]["resultType"], "complete");

  // An older-era ping, still answered with an empty result although the modern revision drops
  // ping.
  h.send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  h.send(request(4, "tools/call", ask_args("legacy?")));
  out = h.wait_for(4);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[2], json::parse(R"({"jsonrpc":"2.0","id":3,"result":{}})"));
  // The legacy call goes by initialize's capabilities, so it sends an elicitation/create request
  // of its own instead of answering.
  EXPECT_EQ(out[3]["method"], "elicitation/create") << "the older era still asks by request";
}

TEST(Modern, AToolResultInTheModernEra) {
  Asker asker;
  SessionHarness h({asker.tool()});
  // A non-string text is expected to come back as a tool result with isError, not as a protocol
  // error. An unknown tool name, sent next, draws -32602.
  h.send(modern(1, "tools/call", json{{"name", "ask"}, {"arguments", {{"text", 5}}}}));
  h.send(modern(2, "tools/call", json{{"name", "nope"}}));
  auto out = h.wait_for(2);
  ASSERT_EQ(out.size(), 2u);
  // Keyed by id because the two answers may arrive in either order.
  std::map<int, json> by_id;
  for (const auto& l : out) by_id[l["id"].get<int>()] = l;
  EXPECT_EQ(by_id[1]["result"]["resultType"], "complete");
  EXPECT_EQ(by_id[1]["result"]["isError"], true);
  EXPECT_EQ(by_id[1]["result"]["_meta"]["io.modelcontextprotocol/serverInfo"], SERVER_INFO);
  EXPECT_EQ(by_id[2]["error"]["code"], -32602);
}

// Sends the first call, checks it is answered with a question and no request of ours, and
// gives the requestState.
std::string first_round(SessionHarness& h, const std::string& text, std::size_t lines_before) {
  // lines_before is the number of lines already out, and one more is expected. ELICIT lets the
  // tool ask.
  h.send(modern(1, "tools/call", ask_args(text), ELICIT));
  auto out = h.wait_for(lines_before + 1);
  EXPECT_EQ(out.size(), lines_before + 1);
  // Returns an empty state on a wrong count, so the caller's own checks fail instead of reading
  // past the end.
  if (out.size() != lines_before + 1) return "";
  const json& r = out.back()["result"];
  EXPECT_EQ(r["resultType"], "input_required");
  // The question sits under the key "question", with the ask text as its message and an object
  // schema.
  EXPECT_EQ(r["inputRequests"], json::parse(R"({"question":{"method":"elicitation/create",
      "params":{"mode":"form","message":")" +
                                            text + R"(","requestedSchema":{"type":"object"}}}})"));
  EXPECT_EQ(r["_meta"]["io.modelcontextprotocol/serverInfo"], SERVER_INFO);
  // Only complete results carry ttlMs and cacheScope.
  EXPECT_FALSE(r.contains("ttlMs")) << "an interim result carries no cache hints";
  return r["requestState"].get<std::string>();
}

// A null state or null responses leaves that member out of the params, which lets the cases below
// retry without one.
json retry(SessionHarness& h, int id, const std::string& text, const json& state,
           const json& responses, std::size_t lines_before) {
  json params = ask_args(text);
  if (!state.is_null()) params["requestState"] = state;
  if (!responses.is_null()) params["inputResponses"] = responses;
  h.send(modern(id, "tools/call", params, ELICIT));
  auto out = h.wait_for(lines_before + 1);
  EXPECT_EQ(out.size(), lines_before + 1);
  return out.size() == lines_before + 1 ? out.back() : json();
}

// Keyed "question" to match the key under which first_round's inputRequests asked.
const json ACCEPT = {{"question", {{"action", "accept"}, {"content", {{"confirm", true}}}}}};

TEST(Modern, TheQuestionTravelsInAResultAndTheAnswerInTheRetry) {
  Asker asker;
  SessionHarness h({asker.tool()});
  std::string state = first_round(h, "Send it?", 0);
  // The handed-out state is expected to be 32 characters long.
  ASSERT_EQ(state.size(), 32u);
  json answer = retry(h, 2, "Send it?", state, ACCEPT, 1);
  EXPECT_EQ(answer["id"], 2);
  EXPECT_EQ(answer["result"]["resultType"], "complete");
  EXPECT_EQ(
      tool_answer(answer),
      json::parse(
          R"({"status":"answered","result":{"action":"accept","content":{"confirm":true}},"error":""})"));

  // The state is spent: the same retry again would act twice.
  json replay = retry(h, 3, "Send it?", state, ACCEPT, 2);
  // The replay uses a new id 3, so any refusal comes from the state, not from a duplicate id.
  EXPECT_EQ(replay["error"], json::parse(R"({"code":-32602,"message":
      "Invalid params: requestState is not one this server handed out, or it was already used"})"));
}

TEST(Modern, ARetryThatDoesNotMatchIsRefusedOrAskedAgain) {
  struct {
    const char* name;
    std::string retry_text;
    bool keep_state;
    json state_override;  // used instead of the state we handed out when not null
    json responses;
    const char* outcome;  // "error", "asked again"
  } cases[] = {
      {"a state we never handed out", "q", false, "0123456789abcdef0123456789abcdef", ACCEPT,
       "error"},
      {"a state that is not a string", "q", false, 42, ACCEPT, "error"},
      {"the answer without the state", "q", false, json(), ACCEPT, "asked again"},
      {"the state without an answer", "q", true, json(), json(), "asked again"},
      {"an answer under another key", "q", true, json(), json{{"other", {{"action", "accept"}}}},
       "asked again"},
      {"another question than was asked", "something else", true, json(), ACCEPT, "asked again"},
  };
  for (const auto& c : cases) {
    Asker asker;
    SessionHarness h({asker.tool()});
    std::string state = first_round(h, "q", 0);
    // When keep_state is false, state_override is sent instead; a null override means no
    // requestState at all.
    json use = c.keep_state ? json(state) : c.state_override;
    json answer = retry(h, 2, c.retry_text, use, c.responses, 1);
    if (std::string(c.outcome) == "error") {
      EXPECT_EQ(answer["error"]["code"], -32602) << c.name;
    } else {
      EXPECT_EQ(answer["result"]["resultType"], "input_required") << c.name;
      // Asking again hands out a new state, never the one already issued.
      EXPECT_NE(answer["result"]["requestState"], state) << c.name << ": a fresh state";
    }
  }
}

TEST(Modern, MalformedInputResponsesAreInvalidParams) {
  Asker asker;
  SessionHarness h({asker.tool()});
  std::string state = first_round(h, "q", 0);
  // An array where an object is required, refused before any matching against the state.
  json answer = retry(h, 2, "q", state, json::array({1}), 1);
  EXPECT_EQ(answer["error"],
            json::parse(
                R"({"code":-32602,"message":"Invalid params: inputResponses must be an object"})"));
}

TEST(Modern, AClientThatCannotAnswerIsNotAsked) {
  // None of these declares form elicitation: no capabilities, elicitation with only url, or
  // sampling alone. Each call should complete as unsupported without a question.
  for (const json& caps : {json::object(), json{{"elicitation", {{"url", json::object()}}}},
                           json{{"sampling", json::object()}}}) {
    Asker asker;
    SessionHarness h({asker.tool()});
    h.send(modern(1, "tools/call", ask_args("q"), caps));
    auto out = h.wait_for(1);
    ASSERT_EQ(out.size(), 1u) << caps;
    EXPECT_EQ(out[0]["result"]["resultType"], "complete") << caps;
    EXPECT_EQ(tool_answer(out[0])["status"], "unsupported") << caps;
  }
}

TEST(Modern, AnAnswerAfterTheTimeLimitCountsAsNone) {
  struct {
    double later;  // seconds on the session's clock between the question and the retry
    const char* status;
  } cases[] = {{119, "answered"}, {120, "timed_out"}, {3600, "timed_out"}};
  for (const auto& c : cases) {
    Asker asker;
    SessionHarness h({asker.tool()}, /*elicit_timeout_seconds=*/120);
    std::string state = first_round(h, "q", 0);
    // Moves the session's clock, not the wall clock, so no test actually waits.
    h.advance_clock(c.later);
    json answer = retry(h, 2, "q", state, ACCEPT, 1);
    EXPECT_EQ(tool_answer(answer)["status"], c.status) << c.later;
  }
}

TEST(Modern, ProgressAndCancellationOfALongCall) {
  std::atomic<bool> stopped{false};
  mcp::Tool waiting{.name = "wait",
                    .title = "Wait",
                    .description = "Waits until cancelled.",
                    .params = {},
                    .annotations = {},
                    .handler = [&stopped](const json&, mcp::CallContext& ctx) -> mcp::Result {
                      ctx.progress(1, 30, "waiting");
                      // Polls cancelled() every 10 ms, up to 1000 times (about 10 s), so a missed
                      // cancel makes the test slow but does not hang it.
                      for (int i = 0; i < 1000 && !ctx.cancelled(); ++i) usleep(10000);
                      stopped = ctx.cancelled();
                      // Progress after cancellation, which the test expects the server not to
                      // send.
                      ctx.progress(2, 30, "after");
                      return mcp::Text{"done"};
                    }};
  SessionHarness h({waiting});
  json params = {{"name", "wait"}, {"arguments", json::object()}};
  params["_meta"] = meta();
  // The progress token goes into the same _meta as the modern envelope.
  params["_meta"]["progressToken"] = "tok";
  h.send(request("w", "tools/call", params));
  auto out = h.wait_for(1);
  ASSERT_EQ(out.size(), 1u);
  // Progress numbers come out as floats: 1 and 30 become 1.0 and 30.0.
  EXPECT_EQ(out[0], json::parse(R"({"jsonrpc":"2.0","method":"notifications/progress",
      "params":{"progressToken":"tok","progress":1.0,"total":30.0,"message":"waiting"}})"));
  h.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w"}})");
  // Waits up to 500 × 10 ms = 5 s for the handler to see the cancel.
  for (int i = 0; i < 500 && !stopped; ++i) usleep(10000);
  EXPECT_TRUE(stopped);
  h.send(modern("after", "tools/list"));
  out = h.wait_for(2);
  // Only the first progress line and the tools/list answer. The handler's later progress and its
  // "done" result must both be dropped.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1]["id"], "after")
      << "nothing more for the cancelled call: no answer, no progress, no notice of ours";
}

TEST(Era, WhichRequestsAreModern) {
  struct {
    const char* method;
    json params;
    bool modern;
  } cases[] = {
      {"server/discover", json::object(), true},
      {"tools/list", json{{"_meta", {{"io.modelcontextprotocol/protocolVersion", "x"}}}}, true},
      {"tools/list", json{{"_meta", {{"io.modelcontextprotocol/clientCapabilities", {}}}}}, true},
      {"tools/list", json{{"_meta", {{"io.modelcontextprotocol/logLevel", "info"}}}}, true},
      {"tools/call", json{{"_meta", {{"progressToken", 1}}}}, false},
      {"tools/list", json::object(), false},
      {"tools/list", json{{"_meta", "not an object"}}, false},
      {"initialize", json{{"_meta", meta()}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp::is_modern_request(c.method, c.params), c.modern) << c.method << " " << c.params;
  }
}

}  // namespace
