// The views extension as a client meets it: offered in either revision only to a client that
// declared it with our MIME type, and to every other client nothing of it, byte for byte.
#include "mcp/ui.h"

#include <gtest/gtest.h>

#include "mcp/era.h"
#include "mcp/session.h"
#include "testing/test_session.h"

namespace {

using mcp::json;
using test_support::SessionHarness;

mcp::Tool plain_tool(const std::string& name) {
  return {.name = name,
          .title = name,
          .description = "Answers.",
          .params = {},
          .annotations = {},
          .handler = [name](const json&, mcp::CallContext& ctx) -> mcp::Result {
            return mcp::Json{json{{"tool", name}, {"views", ctx.views}}};
          }};
}

// The table as the product has it: a tool with a view, one without, and a view-only one.
std::vector<mcp::Tool> tools_with_views() {
  mcp::Tool shown = plain_tool("shown");
  shown.view = "ui://t/one";
  mcp::Tool own = plain_tool("own");
  own.view = "ui://t/one";
  own.view_only = true;
  return {shown, plain_tool("other"), own};
}

// The same table before views existed.
std::vector<mcp::Tool> tools_without_views() { return {plain_tool("shown"), plain_tool("other")}; }

std::vector<mcp::View> views() {
  return {{.uri = "ui://t/one",
           .name = "one",
           .title = "One",
           .description = "The one view.",
           .html = "<!DOCTYPE html><p>one</p>"}};
}

json ui_caps(const json& mime_types = json::array({mcp::UI_MIME_TYPE})) {
  return json{{"extensions", {{mcp::UI_EXTENSION, {{"mimeTypes", mime_types}}}}}};
}

std::string initialize(const json& caps) {
  return json{{"jsonrpc", "2.0"},
              {"id", 0},
              {"method", "initialize"},
              {"params",
               {{"protocolVersion", "2025-11-25"},
                {"capabilities", caps},
                {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}}
      .dump();
}

std::string request(int id, const std::string& method, json params = json::object()) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}
      .dump();
}

std::string modern(int id, const std::string& method, const json& caps,
                   json params = json::object()) {
  params["_meta"] = json{{mcp::PROTOCOL_VERSION_KEY, mcp::MODERN_PROTOCOL_VERSION},
                         {mcp::CLIENT_CAPABILITIES_KEY, caps}};
  return request(id, method, std::move(params));
}

// The requests a client may make about views, in both revisions, answered in id order.
std::vector<std::string> requests(const json& caps) {
  return {initialize(caps),
          request(1, "tools/list"),
          request(2, "resources/list"),
          request(3, "resources/read", {{"uri", "ui://t/one"}}),
          request(4, "tools/call", {{"name", "own"}, {"arguments", json::object()}}),
          request(5, "tools/call", {{"name", "shown"}, {"arguments", json::object()}}),
          modern(6, "server/discover", caps),
          modern(7, "tools/list", caps),
          modern(8, "resources/list", caps),
          modern(9, "resources/read", caps, {{"uri", "ui://t/one"}}),
          modern(10, "tools/call", caps, {{"name", "own"}, {"arguments", json::object()}})};
}

std::vector<std::string> answers(std::vector<mcp::Tool> tools, std::vector<mcp::View> v,
                                 const json& caps) {
  SessionHarness h(std::move(tools), 120, std::move(v));
  const auto sent = requests(caps);
  // One at a time: the calls run on threads of their own and could answer out of order.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    h.send(sent[i]);
    auto lines = h.wait_for(i + 1);
    if (lines.size() != i + 1) {
      ADD_FAILURE() << "no answer to " << sent[i];
      break;
    }
    out.push_back(lines.back().dump());
  }
  return out;
}

TEST(Views, AClientWithoutTheExtensionGetsEveryAnswerAsBefore) {
  const json without[] = {
      json::object(),
      json{{"extensions", json::object()}},
      ui_caps(json::array({"text/html"})),  // another MIME type
      ui_caps(json::array({"text/html+skybridge"})),
      ui_caps(json("text/html;profile=mcp-app")),                   // not a list
      json{{"extensions", {{mcp::UI_EXTENSION, json::object()}}}},  // no MIME types
  };
  const auto before = answers(tools_without_views(), {}, json::object());
  ASSERT_EQ(before.size(), requests(json::object()).size());
  for (const json& caps : without) {
    EXPECT_EQ(answers(tools_with_views(), views(), caps), before) << caps;
  }
  EXPECT_NE(before[2].find("\"Method not found: resources/list\""), std::string::npos) << before[2];
  EXPECT_NE(before[4].find("\"Unknown tool: own\""), std::string::npos) << before[4];
}

TEST(Views, AClientWithTheExtensionIsOfferedTheViewsInBothRevisions) {
  const auto got =
      answers(tools_with_views(), views(), ui_caps(json::array({"text/plain", mcp::UI_MIME_TYPE})));
  ASSERT_EQ(got.size(), 11u);
  std::vector<json> a;
  for (const auto& line : got) a.push_back(json::parse(line)["result"]);

  for (const json& caps : {a[0]["capabilities"], a[6]["capabilities"]}) {
    EXPECT_EQ(caps["resources"], json({{"listChanged", false}})) << caps;
    EXPECT_EQ(caps["extensions"], json({{mcp::UI_EXTENSION, json::object()}})) << caps;
  }
  const json expected_tools = json::parse(R"([
    {"name":"shown","_meta":{"ui":{"resourceUri":"ui://t/one"}}},
    {"name":"other","_meta":null},
    {"name":"own","_meta":{"ui":{"resourceUri":"ui://t/one","visibility":["app"]}}}])");
  for (const json& list : {a[1]["tools"], a[7]["tools"]}) {
    ASSERT_EQ(list.size(), 3u) << list;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(list[i]["name"], expected_tools[i]["name"]);
      EXPECT_EQ(list[i].contains("_meta") ? list[i]["_meta"] : json(nullptr),
                expected_tools[i]["_meta"])
          << list[i];
    }
  }
  const json view_meta = json::parse(
      R"({"ui":{"csp":{"connectDomains":[],"resourceDomains":[],"frameDomains":[],"baseUriDomains":[]},"permissions":{},"prefersBorder":true}})");
  for (const json& list : {a[2], a[8]}) {
    EXPECT_EQ(list["resources"], json::array({{{"uri", "ui://t/one"},
                                               {"name", "one"},
                                               {"title", "One"},
                                               {"description", "The one view."},
                                               {"mimeType", "text/html;profile=mcp-app"},
                                               {"_meta", view_meta}}}));
  }
  for (const json& modern_answer : {a[8], a[9]}) {
    EXPECT_EQ(modern_answer["resultType"], "complete");
    EXPECT_EQ(modern_answer["ttlMs"], mcp::LIST_TTL_MS);
    EXPECT_EQ(modern_answer["cacheScope"], "private");
  }
  EXPECT_FALSE(a[2].contains("ttlMs")) << "only the modern revision has cache hints";
  for (const json& read : {a[3], a[9]}) {
    EXPECT_EQ(read["contents"], json::array({{{"uri", "ui://t/one"},
                                              {"mimeType", "text/html;profile=mcp-app"},
                                              {"text", "<!DOCTYPE html><p>one</p>"},
                                              {"_meta", view_meta}}}));
  }
  // The view-only tool answers such a client, and every handler learns that it renders views.
  EXPECT_EQ(a[4]["content"][0]["text"], R"({"tool":"own","views":true})");
  EXPECT_EQ(a[5]["content"][0]["text"], R"({"tool":"shown","views":true})");
  EXPECT_EQ(a[10]["content"][0]["text"], R"({"tool":"own","views":true})");
}

// The modern revision declares per request: one request with the extension does not make the
// next one without it a client that renders views.
TEST(Views, AModernRequestIsServedAsItsOwnCapabilitiesSay) {
  SessionHarness h(tools_with_views(), 120, views());
  h.send(modern(1, "tools/call", ui_caps(), {{"name", "own"}, {"arguments", json::object()}}));
  ASSERT_EQ(h.wait_for(1).size(), 1u);
  h.send(modern(2, "tools/call", json::object(), {{"name", "own"}, {"arguments", json::object()}}));
  h.send(modern(3, "resources/read", json::object(), {{"uri", "ui://t/one"}}));
  h.send(modern(4, "resources/read", ui_caps(), {{"uri", "ui://t/none"}}));
  h.send(modern(5, "resources/read", ui_caps(), {{"uri", 7}}));
  auto out = h.wait_for(5);
  ASSERT_EQ(out.size(), 5u);
  std::map<int, json> by_id;
  for (const json& m : out) by_id[m["id"].get<int>()] = m;
  EXPECT_EQ(by_id[1]["result"]["resultType"], "complete");
  EXPECT_EQ(by_id[2]["error"]["message"], "Unknown tool: own");
  EXPECT_EQ(by_id[3]["error"],
            json({{"code", -32601}, {"message", "Method not found: resources/read"}}));
  EXPECT_EQ(by_id[4]["error"], json({{"code", -32002},
                                     {"message", "Resource not found: ui://t/none"},
                                     {"data", {{"uri", "ui://t/none"}}}}));
  EXPECT_EQ(by_id[5]["error"]["code"], -32602);
}

}  // namespace
