// The tool table as the client reads it: every parameter described, and each description's
// parameter section written from the table and nowhere else; and what read-only mode keeps.
#include "tools/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "mcp/schema.h"
#include "ossvc/select.h"
#include "testing/test_session.h"
#include "tools/views.h"

namespace {

TEST(ToolTable, DescriptionsListEveryParameterFromTheTableInOrder) {
  const ossvc::Backend backend = ossvc::systemd_backend();
  for (const mcp::Tool& t : tools::tool_table({}, backend)) {
    const std::string text = mcp::tool_description(t);
    EXPECT_EQ(text.rfind(t.description, 0), 0u) << t.name << " opens with what it does";
    // A hand-written section left in a text would give a second heading or a line the
    // table does not know.
    const std::size_t heading = text.find("Parameters:");
    if (t.params.empty()) {
      EXPECT_EQ(heading, std::string::npos) << t.name;
      continue;
    }
    ASSERT_NE(heading, std::string::npos) << t.name;
    EXPECT_EQ(text.find("Parameters:", heading + 1), std::string::npos) << t.name;
    EXPECT_EQ(text.find("\n- ", 0), text.find("\n- ", heading)) << t.name;
    std::size_t at = heading;
    for (const mcp::Param& p : t.params) {
      EXPECT_FALSE(p.description.empty()) << t.name << " " << p.name;
      const std::size_t line = text.find("\n- " + p.name + ": " + p.description, at);
      ASSERT_NE(line, std::string::npos) << t.name << " lists " << p.name << " in table order";
      at = line + 1;
      const auto property = mcp::input_schema(t)["properties"][p.name];
      EXPECT_EQ(property["description"], mcp::schema_description(p)) << t.name << " " << p.name;
    }
    std::size_t lines = 0;
    for (std::size_t i = text.find("\n- "); i != std::string::npos; i = text.find("\n- ", i + 1))
      ++lines;
    EXPECT_EQ(lines, t.params.size()) << t.name << " has one line per parameter";
  }
}

TEST(ToolTable, ReadOnlyModeLeavesOutTheToolsThatActOnTheAccount) {
  const ossvc::Backend backend = ossvc::systemd_backend();
  const std::vector<std::string> reading = {"search_contacts",
                                            "list_messages",
                                            "list_chats",
                                            "get_chat",
                                            "get_direct_chat_by_contact",
                                            "get_contact_chats",
                                            "get_last_interaction",
                                            "get_message_context",
                                            "download_media",
                                            "pair_whatsapp",
                                            "whatsapp_status",
                                            "restart_bridge"};
  const std::vector<std::string> acting = {"send_message", "send_file", "send_audio_message",
                                           "unpair_whatsapp"};
  auto names = [&](bool read_only, bool view_only) {
    policy::Settings settings;
    settings.read_only = read_only;
    std::vector<std::string> out;
    for (const mcp::Tool& t : tools::tool_table(settings, backend)) {
      if (t.view_only == view_only) out.push_back(t.name);
    }
    return out;
  };
  auto names_listed = [&](bool read_only) { return names(read_only, false); };
  EXPECT_EQ(names_listed(true), reading) << "the others stay, in their order";
  // The view's own tools go with what they serve: confirmation with the sends.
  EXPECT_EQ(names(true, true), std::vector<std::string>{"pairing_state"});
  EXPECT_EQ(names(false, true),
            (std::vector<std::string>{"pairing_state", "confirm_send", "decline_send"}));
  const std::vector<std::string> all = names_listed(false);
  EXPECT_EQ(all.size(), reading.size() + acting.size());
  for (const std::string& name : acting) {
    EXPECT_NE(std::find(all.begin(), all.end(), name), all.end()) << name;
  }
}

// For a client that renders no views, the table with its views is the table without them:
// the same list, byte for byte, and the view-only tools unknown.
TEST(ToolTable, AClientWithoutViewsSeesTheTableAsIfThereWereNone) {
  const ossvc::Backend backend = ossvc::systemd_backend();
  policy::Settings settings;
  settings.confirm_sends = true;
  auto answers = [&](std::vector<mcp::Tool> table, std::vector<mcp::View> views) {
    test_support::SessionHarness h(std::move(table), 120, std::move(views));
    h.send(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{"elicitation":{}},"clientInfo":{"name":"t","version":"1"}}})");
    h.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    h.send(
        R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})");
    h.send(R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})");
    h.send(
        R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"confirm_send","arguments":{"token":"00"}}})");
    std::map<int, std::string> by_id;
    for (const auto& m : h.wait_for(5)) by_id[m["id"].get<int>()] = m.dump();
    return by_id;
  };
  std::vector<mcp::Tool> bare;
  for (mcp::Tool t : tools::tool_table(settings, backend)) {
    if (t.view_only) continue;
    t.view.clear();
    bare.push_back(std::move(t));
  }
  const auto before = answers(std::move(bare), {});
  ASSERT_EQ(before.size(), 5u);
  EXPECT_EQ(answers(tools::tool_table(settings, backend), tools::view_table()), before);
}

}  // namespace
