// Questions of ours to the client: requests with our own ids, answers matched to them
// while other calls go on, and every way a question can end without an answer.
#include <gtest/gtest.h>

#include <map>

#include "mcp/session.h"
#include "testing/ask_tool.h"
#include "testing/test_session.h"

namespace {

using mcp::json;
using test_support::Asker;
using test_support::SessionHarness;
using test_support::tool_answer;
using Status = mcp::ElicitReply::Status;

std::string initialize(const char* version, const char* capabilities) {
  return std::string(
             R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":")") +
         version + R"(","capabilities":)" + capabilities +
         R"(,"clientInfo":{"name":"t","version":"1"}}})";
}

std::string call(int id, const std::string& text) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"ask","arguments":{"text":")" + text + "\"}}}";
}

TEST(Elicit, TheAnswerIsMatchedAndTheCallAnsweredOnlyAfterIt) {
  struct {
    const char* version;
    const char* capabilities;
    bool mode_sent;
  } cases[] = {
      {"2025-06-18", R"({"elicitation":{}})", false},
      {"2025-11-25", R"({"elicitation":{"form":{}}})", true},
      {"2025-11-25", R"({"elicitation":{"form":{},"url":{}}})", true},
  };
  for (const auto& c : cases) {
    Asker asker;
    SessionHarness h({asker.tool()});
    h.send(initialize(c.version, c.capabilities));
    h.send(call(1, "Send it?"));
    auto out = h.wait_for(2);
    ASSERT_EQ(out.size(), 2u) << c.capabilities;
    const json req = out[1];
    EXPECT_EQ(req["method"], "elicitation/create");
    ASSERT_TRUE(req["id"].is_number_integer());
    EXPECT_EQ(req["params"]["message"], "Send it?");
    EXPECT_EQ(req["params"]["requestedSchema"], json({{"type", "object"}}));
    EXPECT_EQ(req["params"].contains("mode"), c.mode_sent) << c.version;
    if (c.mode_sent) {
      EXPECT_EQ(req["params"]["mode"], "form");
    }
    h.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    out = h.wait_for(3);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2], json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"))
        << "ping is answered while the question is open, and the call is not";
    h.send(json{{"jsonrpc", "2.0"},
                {"id", req["id"]},
                {"result", {{"action", "accept"}, {"content", {{"confirm", true}}}}}}
               .dump());
    out = h.wait_for(4);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[3]["id"], 1);
    EXPECT_EQ(
        tool_answer(out[3]),
        json::parse(
            R"({"status":"answered","result":{"action":"accept","content":{"confirm":true}},"error":""})"));
  }
}

TEST(Elicit, AClientWithoutFormElicitationIsNotAsked) {
  for (const char* caps : {R"({})", R"({"elicitation":{"url":{}}})", R"({"elicitation":true})",
                           R"({"sampling":{}})"}) {
    Asker asker;
    SessionHarness h({asker.tool()});
    h.send(initialize("2025-11-25", caps));
    h.send(call(1, "q"));
    auto out = h.wait_for(2);
    ASSERT_EQ(out.size(), 2u) << caps;
    EXPECT_EQ(out[1]["id"], 1) << "no request went out for " << caps;
    EXPECT_EQ(tool_answer(out[1])["status"], "unsupported") << caps;
  }
  // Nor is a client that never said what it can do.
  Asker asker;
  SessionHarness h({asker.tool()});
  h.send(call(1, "q"));
  auto out = h.wait_for(1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(tool_answer(out[0])["status"], "unsupported");
}

TEST(Elicit, ErrorAnswers) {
  struct {
    const char* answer;  // the members after "id"
    const char* error;
  } cases[] = {
      {R"("error":{"code":-32602,"message":"no dialog here"})", "no dialog here"},
      {R"("error":{"code":-1})", "the client answered with an error"},
      {R"("result":"yes")", "the answer is not a JSON object"},
  };
  for (const auto& c : cases) {
    Asker asker;
    SessionHarness h({asker.tool()});
    h.send(initialize("2025-06-18", R"({"elicitation":{}})"));
    h.send(call(1, "q"));
    auto out = h.wait_for(2);
    ASSERT_EQ(out.size(), 2u);
    h.send(R"({"jsonrpc":"2.0","id":)" + out[1]["id"].dump() + "," + c.answer + "}");
    out = h.wait_for(3);
    ASSERT_EQ(out.size(), 3u) << c.answer;
    json a = tool_answer(out[2]);
    EXPECT_EQ(a["status"], "error") << c.answer;
    EXPECT_EQ(a["error"], c.error) << c.answer;
  }
}

TEST(Elicit, QuestionsOfParallelCallsGetTheirOwnIdsAndAnswers) {
  Asker asker;
  SessionHarness h({asker.tool()});
  h.send(initialize("2025-06-18", R"({"elicitation":{}})"));
  h.send(call(10, "first"));
  h.send(call(11, "second"));
  auto out = h.wait_for(3);
  ASSERT_EQ(out.size(), 3u);
  std::map<std::string, json> id_of;
  for (int i : {1, 2}) id_of[out[i]["params"]["message"].get<std::string>()] = out[i]["id"];
  ASSERT_EQ(id_of.size(), 2u);
  EXPECT_NE(id_of["first"], id_of["second"]);
  // Answered in the other order, and once more with an id nobody waits for.
  h.send(R"({"jsonrpc":"2.0","id":999,"result":{"action":"accept"}})");
  h.send(json{{"jsonrpc", "2.0"}, {"id", id_of["second"]}, {"result", {{"action", "decline"}}}}
             .dump());
  h.send(
      json{{"jsonrpc", "2.0"}, {"id", id_of["first"]}, {"result", {{"action", "cancel"}}}}.dump());
  out = h.wait_for(5);
  ASSERT_EQ(out.size(), 5u);
  std::map<int, json> by_call;
  for (int i : {3, 4}) by_call[out[i]["id"].get<int>()] = tool_answer(out[i]);
  EXPECT_EQ(by_call[10]["result"]["action"], "cancel");
  EXPECT_EQ(by_call[11]["result"]["action"], "decline");
}

TEST(Elicit, NoAnswerInTimeGivesUpTellsTheClientAndDropsALateAnswer) {
  Asker asker;
  SessionHarness h({asker.tool()}, /*elicit_timeout_seconds=*/120);
  h.send(initialize("2025-06-18", R"({"elicitation":{}})"));
  h.send(call(1, "q"));
  ASSERT_EQ(h.wait_for(2).size(), 2u);
  h.advance_clock(120);
  auto out = h.wait_for(4);
  ASSERT_EQ(out.size(), 4u);
  json question_id = out[1]["id"];
  EXPECT_EQ(out[2]["method"], "notifications/cancelled");
  EXPECT_EQ(out[2]["params"]["requestId"], question_id);
  EXPECT_EQ(out[3]["id"], 1);
  EXPECT_EQ(tool_answer(out[3])["status"], "timed_out");
  h.send(json{{"jsonrpc", "2.0"}, {"id", question_id}, {"result", {{"action", "accept"}}}}.dump());
  h.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  out = h.wait_for(5);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[4]["id"], 2) << "the late answer made no output of its own";
}

TEST(Elicit, CancellingTheCallEndsTheQuestion) {
  Asker asker;
  SessionHarness h({asker.tool()});
  h.send(initialize("2025-06-18", R"({"elicitation":{}})"));
  h.send(call(1, "q"));
  auto out = h.wait_for(2);
  ASSERT_EQ(out.size(), 2u);
  json question_id = out[1]["id"];
  h.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  out = h.wait_for(3);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2]["method"], "notifications/cancelled");
  EXPECT_EQ(out[2]["params"]["requestId"], question_id);
  for (int i = 0; i < 500 && !asker.reply("q"); ++i) usleep(10000);
  ASSERT_TRUE(asker.reply("q"));
  EXPECT_EQ(asker.reply("q")->status, Status::cancelled);
  h.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  out = h.wait_for(4);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[3]["id"], 2) << "the cancelled call is not answered";
}

TEST(Elicit, ClosingTheInputEndsTheQuestion) {
  Asker asker;
  {
    SessionHarness h({asker.tool()});
    h.send(initialize("2025-06-18", R"({"elicitation":{}})"));
    h.send(call(1, "q"));
    ASSERT_EQ(h.wait_for(2).size(), 2u);
    h.close_input();
  }  // serve returned: the call ended within the drain period
  ASSERT_TRUE(asker.reply("q"));
  EXPECT_EQ(asker.reply("q")->status, Status::closed);
}

}  // namespace
