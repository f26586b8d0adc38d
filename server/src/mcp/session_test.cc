/*
 * Tests the session end to end, plus a few of its free functions, through a harness that takes
 * input lines and collects what the session writes. Each test builds tools from the factories
 * below, sends JSON-RPC lines, then waits until a given count of messages has come out and checks
 * their ids, results and error codes. Tool calls run on threads of their own, so tests that send
 * several calls either index answers by id or wait on a flag the handler sets. The drain tests
 * move the session's clock forward rather than sleeping through the drain period. The last tests
 * call the depth check, the line writer and the result builder directly, without a session.
 */
#include "mcp/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "mcp/jsonrpc.h"
#include "mcp/output.h"
#include "testing/test_session.h"

namespace {

using mcp::json;
using test_support::SessionHarness;

// Hands back its arguments as the session passed them: defaults filled in and undeclared keys
// dropped, which the tools/call test reads back from the answer's text. Only `text` has no
// default, so it is the one required parameter.
mcp::Tool echo_tool() {
  return {.name = "echo",
          .title = "Echo",
          .description = "Echoes its arguments.",
          .params = {{"text", mcp::ParamType::string, std::nullopt, "what to echo"},
                     {"count", mcp::ParamType::integer, json(2), ""},
                     {"loud", mcp::ParamType::boolean, json(false), ""},
                     {"note", mcp::ParamType::optional_string, json(nullptr), ""}},
          .annotations = {},
          .handler = [](const json& args, mcp::CallContext&) -> mcp::Result {
            // The exception's message becomes the tool result's error text, with isError set,
            // rather than a JSON-RPC error.
            if (args["text"] == "boom") throw std::runtime_error("it went boom");
            return mcp::Json{args};
          }};
}

// Waits until cancelled (or 10 s), reporting progress once.
mcp::Tool slow_tool(std::atomic<bool>& finished) {
  return {.name = "slow",
          .title = "Slow",
          .description = "Waits.",
          .params = {},
          .annotations = {},
          .handler = [&finished](const json&, mcp::CallContext& ctx) -> mcp::Result {
            // The progress goes out before any waiting, so one written message tells a test that
            // the call is running.
            ctx.progress(1, 30, "waiting");
            // Checks cancellation every 0.01 s slice, so a cancelled call ends within one slice;
            // `finished` is set either way, whether it was cancelled or ran to the end.
            for (int i = 0; i < 1000 && !ctx.cancelled(); ++i) ctx.sys.sleep(0.01);
            finished = true;
            return mcp::Text{"done"};
          }};
}

// Ends by itself after `seconds` of real time, unless cancelled first.
mcp::Tool slow_tool_finishing_after(double seconds) {
  return {.name = "slow_end",
          .title = "Slow end",
          .description = "Waits, then answers.",
          .params = {},
          .annotations = {},
          .handler = [seconds](const json&, mcp::CallContext& ctx) -> mcp::Result {
            // The deadline is read from the real clock, not ctx.sys, so the call still ends after
            // `seconds` even if the session's clock stands still.
            const double end = sys::real().monotonic_now() + seconds;
            while (sys::real().monotonic_now() < end && !ctx.cancelled()) ctx.sys.sleep(0.01);
            return mcp::Text{ctx.cancelled() ? "cancelled" : "done"};
          }};
}

// Four lines bring three answers: the initialized notification is never answered. A second
// initialize is answered too, not refused.
TEST(Session, InitializeNegotiatesVersionAndEchoesIds) {
  SessionHarness h({echo_tool()});
  h.send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  h.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  h.send(
      R"({"jsonrpc":"2.0","id":"abc","method":"initialize","params":{"protocolVersion":"1999-01-01"}})");
  h.send(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  auto out = h.wait_for(3);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["id"], 0);
  EXPECT_EQ(out[0]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(out[0]["result"]["serverInfo"]["name"], "whatsapp");
  EXPECT_EQ(out[0]["result"]["serverInfo"]["version"], "1.2.3");
  EXPECT_FALSE(out[0]["result"]["serverInfo"].contains("title"));  // empty: left out, not null
  EXPECT_EQ(out[1]["id"], "abc");
  // A version the server does not know gets the first of the supported versions back, not an
  // error.
  EXPECT_EQ(out[1]["result"]["protocolVersion"], mcp::SUPPORTED_PROTOCOL_VERSIONS.front());
  EXPECT_EQ(out[2], json::parse(R"({"jsonrpc":"2.0","id":7,"result":{}})"));
}

// The title in the one place the client's revision reads it: beside the name from
// 2025-06-18 on (and for a client that never said which it speaks), among the annotations
// before.
TEST(Session, ToolTitleGoesWhereTheClientsRevisionReadsIt) {
  struct Case {
    const char* version;  // nullptr: no initialize
    bool beside_name;
  } cases[] = {
      {nullptr, true},       {"2025-11-25", true},  {"2025-06-18", true},
      {"2025-03-26", false}, {"2024-11-05", false},
  };
  for (const auto& c : cases) {
    SessionHarness h({echo_tool()});
    // tools/list is always answered; an initialize adds one more answer before it.
    std::size_t answers = 1;
    if (c.version) {
      h.send(std::string(
                 R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")") +
             c.version + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
      ++answers;
    }
    h.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    auto out = h.wait_for(answers);
    ASSERT_EQ(out.size(), answers);
    const json& tool = out.back()["result"]["tools"][0];
    const char* label = c.version ? c.version : "no initialize";
    EXPECT_EQ(tool.contains("title"), c.beside_name) << label;
    EXPECT_EQ(tool["annotations"].contains("title"), !c.beside_name) << label;
    EXPECT_EQ(c.beside_name ? tool["title"] : tool["annotations"]["title"], "Echo") << label;
  }
}

// Nine lines bring six answers: the notification, the stray response and the empty line get none.
// The rest go in order: a parse error with a null id, an array refused as an invalid request, a
// wrong jsonrpc version refused with its id kept, an object id refused, an unknown method, and the
// last ping.
TEST(Session, BadInputGetsErrorsAndTheSessionGoesOn) {
  SessionHarness h({echo_tool()});
  h.send("this is not json");
  h.send(R"([1,2])");
  h.send(R"({"jsonrpc":"1.0","id":1,"method":"ping"})");
  h.send(R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})");
  h.send(R"({"jsonrpc":"2.0","id":2,"method":"no/such"})");
  h.send(R"({"jsonrpc":"2.0","method":"no/such/notification"})");
  h.send(R"({"jsonrpc":"2.0","id":3,"result":{}})");  // a stray response: ignored
  h.send("");
  h.send(R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  auto out = h.wait_for(6);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0]["error"]["code"], -32700);
  EXPECT_TRUE(out[0]["id"].is_null());
  EXPECT_EQ(out[1]["error"]["code"], -32600);
  EXPECT_EQ(out[2]["error"]["code"], -32600);
  EXPECT_EQ(out[2]["id"], 1);
  EXPECT_EQ(out[3]["error"]["code"], -32600);
  EXPECT_EQ(out[4]["error"]["code"], -32601);
  EXPECT_EQ(out[4]["id"], 2);
  EXPECT_EQ(out[5]["id"], 4);
  // Each answer has exactly three keys, so no refusal adds stray fields.
  for (const auto& m : out) {
    EXPECT_EQ(m.size(), 3u) << m.dump();  // jsonrpc, id, result|error: nothing else
  }
}

TEST(Session, OverlongLineIsRefusedWithoutEndingTheSession) {
  SessionHarness h({echo_tool()});
  // The overlong line is sent from its own thread, so the main thread is already collecting
  // answers while the session reads it.
  std::thread writer([&] {
    h.send(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" +
           std::string(mcp::MAX_LINE_BYTES + 10, 'x') + "\"}}");
    h.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  });
  auto out = h.wait_for(2, 30);
  writer.join();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["error"]["code"], -32600);
  // The refusal's message names the byte limit, so a client learns how far over it went.
  EXPECT_NE(out[0]["error"]["message"].get<std::string>().find("4194304"), std::string::npos);
  EXPECT_EQ(out[1]["id"], 2);
}

// Tool calls run on their own threads and may answer in any order, so the answers are looked up by
// id.
TEST(Session, ToolsListAndCalls) {
  SessionHarness h({echo_tool()});
  h.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  h.send(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi","extra":1,"note":null}}})");
  h.send(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"count":"3"}}})");
  h.send(
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope","arguments":{}}})");
  h.send(
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"text":"boom"}}})");
  auto out = h.wait_for(5);
  ASSERT_EQ(out.size(), 5u);
  std::map<int, json> by_id;
  for (auto& m : out) by_id[m["id"].get<int>()] = m;

  const json& tool = by_id[1]["result"]["tools"][0];
  EXPECT_EQ(tool["name"], "echo");
  EXPECT_EQ(tool["inputSchema"]["type"], "object");
  EXPECT_EQ(tool["inputSchema"]["required"], json::array({"text"}));
  // The tool's annotations are left empty, yet the list marks it read-only.
  EXPECT_EQ(tool["annotations"]["readOnlyHint"], true);

  const json& text = by_id[2]["result"]["content"][0]["text"];
  EXPECT_EQ(json::parse(text.get<std::string>()),
            json::parse(R"({"text":"hi","count":2,"loud":false,"note":null})"));
  EXPECT_FALSE(by_id[2]["result"].contains("isError"));

  // Call 3 gives `count` as a string and leaves out `text`; the missing `text` is what gets
  // reported, and as a tool result with isError, not a JSON-RPC error.
  EXPECT_EQ(by_id[3]["result"]["isError"], true);
  EXPECT_EQ(by_id[3]["result"]["content"][0]["text"],
            "Missing required parameter 'text' (expected a string)");

  // An unknown tool, unlike a bad argument, is a JSON-RPC invalid-params error, and its message
  // names the tool.
  EXPECT_EQ(by_id[4]["error"]["code"], -32602);
  EXPECT_NE(by_id[4]["error"]["message"].get<std::string>().find("nope"), std::string::npos);

  EXPECT_EQ(by_id[5]["result"]["isError"], true);
  EXPECT_EQ(by_id[5]["result"]["content"][0]["text"], "it went boom");
}

// A call makes its own tool and no other; a list made from the table makes them all, once;
// an entry that makes nothing is an unknown tool.
TEST(Session, ACallMakesOnlyTheToolItNames) {
  auto made = std::make_shared<std::map<std::string, int>>();
  // Wraps each table entry so that its make function counts how often it runs, then returns the
  // given tool or nothing.
  auto counted = [made](std::optional<mcp::Tool> t, const std::string& name) {
    return mcp::ToolEntry{name, [made, t, name] {
                            ++(*made)[name];
                            return t;
                          }};
  };
  mcp::Tool other = echo_tool();
  other.name = "other";
  SessionHarness h(mcp::ToolTable{counted(echo_tool(), "echo"), counted(other, "other"),
                                  counted(std::nullopt, "absent")},
                   120, {}, nullptr, {}, nullptr);
  h.send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a"}}})");
  h.send(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"b"}}})");
  h.send(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"absent","arguments":{}}})");
  auto out = h.wait_for(3);
  ASSERT_EQ(out.size(), 3u);
  // Two calls to echo made it once; `absent` was made once, made nothing, and so was answered as
  // an unknown tool; `other` was never named and never made.
  EXPECT_EQ(*made, (std::map<std::string, int>{{"echo", 1}, {"absent", 1}}));
  for (const json& m : out) {
    if (m["id"] == 3) {
      EXPECT_EQ(m["error"]["code"], -32602);
    }
  }
  h.send(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})");
  out = h.wait_for(4);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[3]["result"]["tools"].size(), 2u);
  // The list makes `other` now; echo and absent are not made again, and absent, having made
  // nothing, is left out, so two tools are listed.
  EXPECT_EQ(*made, (std::map<std::string, int>{{"echo", 1}, {"other", 1}, {"absent", 1}}));
}

TEST(Session, LongCallRunsBesidePingAndCancellationSilencesIt) {
  std::atomic<bool> finished{false};
  SessionHarness h({slow_tool(finished)});
  h.send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow","_meta":{"progressToken":"tok"}}})");
  auto progress = h.wait_for(1);
  ASSERT_EQ(progress.size(), 1u);
  // The progress notification carries the client's token and the total the handler gave.
  EXPECT_EQ(progress[0]["method"], "notifications/progress");
  EXPECT_EQ(progress[0]["params"]["progressToken"], "tok");
  EXPECT_EQ(progress[0]["params"]["total"], 30);
  h.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  auto out = h.wait_for(2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1]["id"], 2);  // answered while the call still waits
  EXPECT_FALSE(finished);
  h.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  // Waits up to five seconds for the handler to see the cancellation and return.
  for (int i = 0; i < 500 && !finished; ++i) usleep(10000);
  EXPECT_TRUE(finished);
  h.send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  out = h.wait_for(3);
  ASSERT_EQ(out.size(), 3u);
  // Three messages in all: the progress and two ping answers, so the cancelled call was never
  // answered.
  EXPECT_EQ(out[2]["id"], 3);  // and no answer to the cancelled call came before it
}

TEST(Session, ClosingInputLetsRunningCallsAnswerWithinTheDrainPeriod) {
  // A shell pipe writes its requests and closes at once: every answer must still come.
  SessionHarness h({echo_tool(), slow_tool_finishing_after(0.2)});
  // slow_end ends 0.2 s later in real time, well within the drain period, so closing the input
  // right after must not cost its answer.
  h.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow_end"}})");
  h.send(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})");
  h.close_input();
  auto out = h.wait_for(2);
  ASSERT_EQ(out.size(), 2u);
  std::set<int> answered;
  for (const auto& m : out) {
    answered.insert(m["id"].get<int>());
    EXPECT_FALSE(m["result"].value("isError", false)) << m.dump();
  }
  EXPECT_EQ(answered, (std::set<int>{1, 2}));
}

// The slow tool would wait 10 s; the drain period has to end it, and a cancelled call writes no
// answer.
TEST(Session, ClosingInputCancelsWhatStillRunsAfterTheDrainPeriod) {
  std::atomic<bool> finished{false};
  {
    SessionHarness h({slow_tool(finished)});
    h.send(
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow","_meta":{"progressToken":"p"}}})");
    // The call runs once its progress came.
    ASSERT_EQ(h.wait_for(1).size(), 1u);
    h.close_input();
    // The drain period passes on the session's clock; the call, which would wait 10 s for
    // a cancellation, is cancelled then.
    for (int i = 0; i < 200 && !finished; ++i) {
      // Moves the session's clock on 10 s each round and gives the session 10 ms of real time to
      // see it, for at most 200 rounds.
      h.advance_clock(10);
      usleep(10000);
    }
    EXPECT_TRUE(finished);
    // Once the session has returned, it has written all it ever will: the progress alone, as
    // a cancelled call is not answered.
    h.join();
    EXPECT_EQ(h.lines().size(), 1u);
  }
}

std::string nested_arrays(std::size_t levels) {
  // nested_arrays(3) is "[[[]]]": three levels, the deepest point of the value.
  return std::string(levels, '[') + std::string(levels, ']');
}

// The check counts brackets and braces outside strings, whether or not the text is valid JSON.
// "]]]]][[" against 2: the closers leave the count at zero, the two openers reach 2, not deeper;
// one more opener makes 3, deeper. "{[{[" reaches 4, deeper than 3 though the text is not JSON.
TEST(JsonDepth, BracketsInsideStringsDoNotCount) {
  struct {
    const char* text;
    std::size_t max;
    bool deeper;
  } cases[] = {
      {"[[]]", 2, false},
      {"[[[]]]", 2, true},
      {R"({"a":[{"b":1}]})", 3, false},
      {R"({"a":[{"b":[1]}]})", 3, true},
      {R"(["[[[[[[", "{{{{"])", 1, false},
      {R"(["\"[[[[", "\\", [1]])", 2, false},  // an escaped quote does not end the string
      {R"(["\\"  ,[[1]]])", 2, true},          // an escaped backslash does
      {"]]]]][[", 2, false},                   // closers first never go below zero
      {"]]]]][[[", 2, true},
      {"not json at all {[{[", 3, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp::nested_deeper_than(c.text, c.max), c.deeper) << c.text << " max " << c.max;
  }
}

// Deep values in each place a client can put them, at depths around the limit and far
// beyond it. Nothing deeper than the limit is ever built, so the session survives the
// 100,000 levels that used to overflow the stack.
TEST(Session, DeepNestingIsRefusedInEveryPosition) {
  // Each position builds a line whose whole depth is `depth`, counting the message object as one
  // level: params arrays get depth minus 1, and arguments, inside params, get depth minus 3.
  struct Position {
    const char* name;
    // The line for a message whose deepest point is `depth` levels (the message is one).
    std::function<std::string(std::size_t depth)> line;
    json id;              // the id an answer carries
    bool answered_under;  // whether an answer comes at or below the limit
    bool answered_over;
  };
  // The id column is what each answer carries: the message's own id where one can be read, null
  // for an array id or a top-level array. A notification is answered at no depth, so there only
  // the later ping shows the session went on.
  const std::vector<Position> positions = {
      {"params",
       [](std::size_t d) {
         return R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + nested_arrays(d - 1) + "}";
       },
       1, true, true},
      {"id",
       [](std::size_t d) {
         return R"({"jsonrpc":"2.0","method":"ping","id":)" + nested_arrays(d - 1) + "}";
       },
       nullptr, true, true},
      {"arguments",
       [](std::size_t d) {
         return R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"echo","arguments":{"text":"x","note":)" +
                nested_arrays(d - 3) + "}}}";
       },
       "c", true, true},
      {"notification",
       [](std::size_t d) {
         return R"({"jsonrpc":"2.0","method":"notifications/x","params":)" + nested_arrays(d - 1) +
                "}";
       },
       nullptr, false, false},
      {"top level", [](std::size_t d) { return nested_arrays(d); }, nullptr, true, true},
  };
  // Depths one under, at and one over the limit, and one far beyond it.
  const std::size_t depths[] = {mcp::MAX_JSON_DEPTH - 1, mcp::MAX_JSON_DEPTH,
                                mcp::MAX_JSON_DEPTH + 1, 100000};
  for (const Position& p : positions) {
    for (std::size_t depth : depths) {
      SCOPED_TRACE(std::string(p.name) + " at depth " + std::to_string(depth));
      const bool over = depth > mcp::MAX_JSON_DEPTH;
      std::string line = p.line(depth);
      // Confirms the built line really is as deep as intended before it is sent, so a wrong
      // builder cannot pass the test.
      ASSERT_EQ(mcp::nested_deeper_than(line, mcp::MAX_JSON_DEPTH), over);
      // A fresh session for each case, so no state carries over between cases.
      SessionHarness h({echo_tool()});
      h.send(line);
      // The ping sent after proves the session still reads once the deep line is dealt with.
      h.send(R"({"jsonrpc":"2.0","id":"after","method":"ping"})");
      const bool answered = over ? p.answered_over : p.answered_under;
      auto out = h.wait_for(answered ? 2 : 1);
      ASSERT_EQ(out.size(), answered ? 2u : 1u);
      EXPECT_EQ(out.back()["id"], "after");
      if (!answered) continue;
      const json& answer = out[0];
      EXPECT_EQ(answer["id"], p.id) << answer.dump();
      const std::string message =
          answer.contains("error") ? answer["error"].value("message", "") : std::string();
      const bool refused_as_deep =
          message.find("nested deeper than 64 levels") != std::string::npos;
      // Only a line over the limit may be refused for its depth; under it, any error must be about
      // something else.
      EXPECT_EQ(refused_as_deep, over) << answer.dump();
      if (over) {
        // A refused deep message still carries its own id, as the id column shows.
        EXPECT_EQ(answer["error"]["code"], -32600);
      }
    }
  }
}

// A client may send its next request with the same id the moment it has the answer.
TEST(Session, IdIsFreeAsSoonAsItsAnswerArrives) {
  // Every round reuses id 7 and waits for its answer before the next; admit answers a taken id
  // with an error, so a result each time shows the id was freed no later than the answer came.
  SessionHarness h({echo_tool()});
  const int rounds = 500;
  for (int i = 0; i < rounds; ++i) {
    h.send(
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{"text":")" +
        std::to_string(i) + R"("}}})");
    auto out = h.wait_for(static_cast<std::size_t>(i) + 1);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(i) + 1);
    ASSERT_TRUE(out.back().contains("result")) << "round " << i << ": " << out.back().dump();
    EXPECT_EQ(json::parse(out.back()["result"]["content"][0]["text"].get<std::string>())["text"],
              std::to_string(i));
  }
}

// What a handler leaves to be held until its answer is out goes only after the answer has
// been written: a large call's claim on memory covers the answer it builds.
TEST(Session, WhatACallHoldsUntilAnsweredGoesAfterItsAnswer) {
  // lines_at_release stays -1 until the held value is let go; lines_written is set once the
  // harness exists, since it reads the harness.
  struct Probe {
    std::function<std::size_t()> lines_written;
    std::atomic<long> lines_at_release{-1};
  };
  auto probe = std::make_shared<Probe>();
  mcp::Tool holding = echo_tool();
  holding.handler = [probe](const json&, mcp::CallContext& ctx) -> mcp::Result {
    // A null pointer with a deleter: the deleter runs when the session drops its last copy, and
    // records how many lines were written by then.
    ctx.held_until_answered = std::shared_ptr<void>(nullptr, [probe](void*) {
      probe->lines_at_release = static_cast<long>(probe->lines_written());
    });
    return mcp::Text{"held"};
  };
  SessionHarness h({holding});
  probe->lines_written = [&h] { return h.lines().size(); };
  h.send(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})");
  auto out = h.wait_for(1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["result"]["content"][0]["text"], "held");
  for (int i = 0; i < 1000 && probe->lines_at_release < 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // One line, the call's own answer, was already out when the hold ended.
  EXPECT_EQ(probe->lines_at_release, 1);
}

// A line longer than the pipe holds goes out whole, with its newline, through writes the
// pipe takes in parts.
TEST(Session, ALongLineIsWrittenWholeThroughAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Over three mebibytes, more than a pipe takes at once, so the writer must loop over partial
  // writes.
  const std::string line(3 * 1024 * 1024 + 7, 'x');
  std::string received;
  // Reads on its own thread so the pipe keeps draining; otherwise the writer would block on a full
  // pipe.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  mcp::write_line_to_fd(fds[1], line);
  mcp::write_line_to_fd(fds[1], "next");
  close(fds[1]);
  reader.join();
  close(fds[0]);
  // Exactly the line, its newline, then the next line: nothing lost, doubled or cut.
  EXPECT_EQ(received, line + "\nnext\n");
}

TEST(ToolResult, LargerThanTheLimitBecomesAnErrorAskingForANarrowerCall) {
  const std::size_t max = mcp::MAX_RESULT_BYTES;
  // Printed compactly: ["xxx..."] takes 4 bytes besides the string.
  const std::size_t json_overhead = json::array({""}).dump().size();
  // The structured part repeats the data; the limit stays on the text.
  const mcp::Output listed =
      mcp::wrapped_output("items", mcp::array_schema(mcp::type_schema("string")));
  struct {
    const char* name;
    mcp::Result result;
    const mcp::Output* output;
    bool too_large;
  } cases[] = {
      {"text at the limit", mcp::Text{std::string(max, 'a')}, nullptr, false},
      {"text one byte over", mcp::Text{std::string(max + 1, 'a')}, nullptr, true},
      {"json at the limit", mcp::Json{json::array({std::string(max - json_overhead, 'b')})},
       nullptr, false},
      {"json one byte over", mcp::Json{json::array({std::string(max - json_overhead + 1, 'b')})},
       nullptr, true},
      {"structured at the limit", mcp::Json{json::array({std::string(max - json_overhead, 'b')})},
       &listed, false},
      {"structured one byte over",
       mcp::Json{json::array({std::string(max - json_overhead + 1, 'b')})}, &listed, true},
      {"image over once in Base64", mcp::Image{std::string(max / 4 * 3 + 3, 'c')}, nullptr, true},
  };
  for (const auto& c : cases) {
    json r = mcp::tool_result_json(c.result, c.output);
    EXPECT_EQ(r.value("isError", false), c.too_large) << c.name;
    const std::string text = r["content"][0].value("text", "");
    if (c.too_large) {
      // The error names the limit and the `limit` and `page` arguments a narrower call can use.
      EXPECT_NE(text.find("more than the 8388608 bytes"), std::string::npos) << c.name << text;
      EXPECT_NE(text.find("`limit`"), std::string::npos) << c.name;
      EXPECT_NE(text.find("`page`"), std::string::npos) << c.name;
      // A result that is too large keeps no structured copy of the data either.
      EXPECT_FALSE(r.contains("structuredContent")) << c.name;
    } else {
      EXPECT_EQ(text.size(), max) << c.name;  // whole, not cut
      EXPECT_EQ(r.contains("structuredContent"), c.output != nullptr) << c.name;
      // The structured copy holds the same data the text prints.
      if (c.output) EXPECT_EQ(r["structuredContent"]["items"], json::parse(text)) << c.name;
    }
  }
}

}  // namespace
