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
#include "tools/written_tool_list.h"

namespace {

// Checks the layout tool_description builds: the purpose first, then one " name: description"
// sentence per parameter in table order, then the returns text; a tool without parameters gives
// its description alone, or joined to its returns by one space.
TEST(ToolTable, DescriptionsListEveryParameterFromTheTableInOrder) {
  const ossvc::Backend backend = ossvc::systemd_backend();
  // Default Settings leave read-only off, so every tool is checked, view-only ones included; the
  // backend choice is what whatsapp_status, restart_bridge and pairing_state are made with.
  for (const mcp::Tool& t : tools::tool_table({}, ossvc::chosen(backend))) {
    const std::string text = mcp::tool_description(t);
    // rfind with position 0 can only match at 0, so this asserts the text starts with the
    // description.
    EXPECT_EQ(text.rfind(t.description, 0), 0u) << t.name << " opens with what it does";
    EXPECT_TRUE(text.ends_with(t.returns)) << t.name;
    // The parameters' sentences follow the purpose directly, in table order.
    if (t.params.empty()) {
      EXPECT_EQ(text, t.returns.empty() ? t.description : t.description + " " + t.returns)
          << t.name;
      continue;
    }
    const std::string first = " " + t.params.front().name + ": ";
    // The first parameter's sentence must begin exactly where the description ends: for a
    // 40-character description, " recipient: " must be found at 40, with nothing between purpose
    // and parameters.
    ASSERT_EQ(text.find(first), t.description.size()) << t.name;
    std::size_t at = t.description.size();
    for (const mcp::Param& p : t.params) {
      EXPECT_FALSE(p.description.empty()) << t.name << " " << p.name;
      // Searching from `at` finds each parameter only after the previous one. Moving `at` one past
      // the match keeps an identical phrase from being found again.
      const std::size_t entry = text.find(" " + p.name + ": " + p.description, at);
      ASSERT_NE(entry, std::string::npos) << t.name << " lists " << p.name << " in table order";
      at = entry + 1;
      // Said once: the schema has the type and the default, the description the meaning.
      const auto property = mcp::input_schema(t)["properties"][p.name];
      EXPECT_FALSE(property.contains("description")) << t.name << " " << p.name;
    }
  }
}

// What each description must tell a host that knows nothing else of the tool, item by item.
TEST(ToolTable, DescriptionsTellWhatEachToolIsFor) {
  // The shared recipient sentence, checked verbatim in all three sends; the final period is
  // expected even though recipient_param's own text ends without one.
  const std::string recipient =
      "recipient: phone number with country code, digits only (123456789), or a JID "
      "(123456789@s.whatsapp.net, group 123456789@g.us); groups only by JID.";
  // Each phrase needs only to appear somewhere in the description, so the wording around it may
  // change while what it tells stays.
  const std::map<std::string, std::vector<std::string>> required = {
      {"search_contacts", {"contacts by name or phone number", "query: text to match"}},
      {"list_messages",
       {"messages matching the criteria", "optionally with the messages around each match",
        "after: only after this ISO-8601 date-time", "before: only before this ISO-8601 date-time",
        "sender_phone_number: only from this sender", "chat_jid: only in this chat",
        "query: only texts containing this", "limit: most messages to return (default 20)",
        "page: page, from 0",
        "include_context: show the messages around each match "
        "(default true)",
        "context_before: how many before each match (default 1)",
        "context_after: how many after each match (default 1)"}},
      {"list_chats",
       {"chats matching the criteria", "query: text in the chat's name or JID",
        "limit: most chats to return (default 20)", "page: page, from 0 (default 0)",
        "include_last_message: whether each chat carries its last message (default true)",
        "sort_by: \"last_active\"", "or \"name\" (default \"last_active\")"}},
      {"get_chat",
       {"chat's metadata by its JID", "chat_jid: the chat's JID",
        "include_last_message: whether to include its last message (default true)"}},
      {"get_direct_chat_by_contact",
       {"metadata of the one-to-one WhatsApp chat with a phone number",
        "sender_phone_number: the number to look for"}},
      {"get_contact_chats",
       {"all WhatsApp chats involving a contact", "jid: the contact's JID",
        "limit: most chats to return (default 20)", "page: page, from 0 (default 0)"}},
      {"get_last_interaction",
       {"most recent WhatsApp message involving a contact", "jid: the contact's JID"}},
      {"get_message_context",
       {"messages around one WhatsApp message", "message_id: the message's ID",
        "before: how many earlier messages (default 5)",
        "after: how many later messages (default 5)"}},
      {"send_message",
       {"text message to a person or a group", recipient, "message: the text",
        "Returns success and a message."}},
      {"send_file",
       {"Send a file (picture, raw audio, video or document)", recipient,
        "media_path: the file's absolute path", "Returns success and a message."}},
      {"send_audio_message",
       {"any audio file as a WhatsApp voice message", recipient,
        "media_path: the audio file's absolute path; converted to Opus in Ogg unless .ogg",
        "Returns success and a message.", "If ffmpeg is missing, use send_file."}},
      {"download_media",
       {"Download the media of a WhatsApp message", "give the file's path",
        "message_id: the message's ID", "chat_jid: its chat's JID",
        "Returns success, a message and, on success, the file path."}},
      {"view_media",
       {"Look at or listen to the media of a WhatsApp message", "use download_media instead",
        "message_id: the message's ID", "chat_jid: its chat's JID", "at most 1568 pixels",
        "audio/ogg", "up to 786432 bytes", "Other files give the text only."}},
      {"pair_whatsapp",
       {"Link this computer to the user's WhatsApp account", "QR code image to scan",
        "Settings > Linked Devices > Link a Device", "or a text when already linked"}},
      {"whatsapp_status", {"whether the WhatsApp bridge runs and whether this computer is linked"}},
      {"unpair_whatsapp",
       {"Log this computer out of WhatsApp", "The extension stays installed",
        "the bridge restarts and pair_whatsapp then offers a new QR code"}},
      {"restart_bridge",
       {"Troubleshoot and restart an unresponsive WhatsApp bridge",
        "whatsapp_status shows it unreachable while its service is loaded",
        "or tool calls time out", "Restarts its service", "waits for it to answer",
        "The link survives", "this server process is not restarted",
        "force: restart even when the bridge looks healthy"}},
      // Called by the views alone, never by the model.
      {"pairing_state", {"current QR code", "linked", "without waiting"}},
      {"confirm_send", {"Send the one message, file or voice note", "token: "}},
      {"decline_send", {"Drop the send a confirmation view shows", "token: "}},
  };
  const ossvc::Backend backend = ossvc::systemd_backend();
  std::size_t seen = 0;
  for (const mcp::Tool& t : tools::tool_table({}, ossvc::chosen(backend))) {
    auto it = required.find(t.name);
    // A tool the table makes but the map lacks stops the test here.
    ASSERT_NE(it, required.end()) << t.name << " has its list here";
    ++seen;
    const std::string text = mcp::tool_description(t);
    for (const std::string& phrase : it->second) {
      EXPECT_NE(text.find(phrase), std::string::npos) << t.name << " tells: " << phrase;
    }
  }
  // With names unique in both lists, an equal count also means no map entry names a tool the table
  // no longer makes.
  EXPECT_EQ(seen, required.size());
}

// A call makes only the entry it names, so each entry must make the tool of its name; and
// the entries made in order are the table.
TEST(ToolTable, EachEntryMakesTheToolItNames) {
  const ossvc::Backend backend = ossvc::systemd_backend();
  // Run in both modes, so the name match holds for tools that read-only mode drops as well as for
  // those it keeps.
  for (bool read_only : {false, true}) {
    policy::Settings settings;
    settings.read_only = read_only;
    std::vector<std::string> made, listed;
    for (const mcp::ToolEntry& e : tools::tool_entries(settings, ossvc::chosen(backend))) {
      if (auto t = e.make()) {
        // A call makes only the entry it names, so an entry whose tool bore another name would run
        // the wrong handler.
        EXPECT_EQ(t->name, e.name) << read_only;
        made.push_back(t->name);
      }
    }
    for (const mcp::Tool& t : tools::tool_table(settings, ossvc::chosen(backend)))
      listed.push_back(t.name);
    // Equal lists show tool_table is exactly the entries' tools made in entry order.
    EXPECT_EQ(made, listed) << read_only;
  }
}

TEST(ToolTable, ReadOnlyModeLeavesOutTheToolsThatActOnTheAccount) {
  const ossvc::Backend backend = ossvc::systemd_backend();
  // The thirteen tools kept in read-only mode, in table order; the comparison below checks the
  // order too, not only membership.
  const std::vector<std::string> reading = {"search_contacts",
                                            "list_messages",
                                            "list_chats",
                                            "get_chat",
                                            "get_direct_chat_by_contact",
                                            "get_contact_chats",
                                            "get_last_interaction",
                                            "get_message_context",
                                            "download_media",
                                            "view_media",
                                            "pair_whatsapp",
                                            "whatsapp_status",
                                            "restart_bridge"};
  const std::vector<std::string> acting = {"send_message", "send_file", "send_audio_message",
                                           "unpair_whatsapp"};
  // Lists the tools of one mode whose view_only flag equals the one asked for, keeping table
  // order.
  auto names = [&](bool read_only, bool view_only) {
    policy::Settings settings;
    settings.read_only = read_only;
    std::vector<std::string> out;
    for (const mcp::Tool& t : tools::tool_table(settings, ossvc::chosen(backend))) {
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
  // 13 reading tools plus 4 acting ones gives 17, so no tool outside these two lists is listed.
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
  // With confirmation on, the sends point at the confirmation view, which is what the view-less
  // table must hide.
  settings.confirm_sends = true;
  // Plays one session: initialize declaring elicitation but no view extension, tools/list in the
  // older form, tools/list with a later revision's per-request _meta and empty client
  // capabilities, resources/list, and a confirm_send call. It returns the five replies keyed by id
  // as dumped JSON.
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
  // The table a server without views would have: view-only tools removed and each remaining tool's
  // view link cleared.
  for (mcp::Tool t : tools::tool_table(settings, ossvc::chosen(backend))) {
    if (t.view_only) continue;
    t.view.clear();
    bare.push_back(std::move(t));
  }
  const auto before = answers(std::move(bare), {});
  // All five requests must get replies for the comparison below to mean anything.
  ASSERT_EQ(before.size(), 5u);
  // The full table with its views must answer every request byte for byte as the bare one does.
  EXPECT_EQ(answers(tools::tool_table(settings, ossvc::chosen(backend)), tools::view_table()),
            before);
}

// The list written when the program was built is the table's list, whatever the settings
// beside read-only mode say, for every kind of client.
TEST(WrittenToolList, IsTheListOfTheTableForEverySetting) {
  const ossvc::Backend backend = ossvc::systemd_backend();
  // Five settings: defaults, read-only, confirmation with a 30-second timeout, an allowed
  // recipient with a send folder, and read-only with confirmation.
  std::vector<policy::Settings> variants(5);
  variants[1].read_only = true;
  variants[2].confirm_sends = true;
  variants[2].confirm_timeout_seconds = 30;
  variants[3].allowed_recipients = policy::parse_allowed_recipients("4915123456789");
  variants[3].send_dirs = policy::parse_send_dirs("/tmp", ':');
  variants[4].read_only = true;
  variants[4].confirm_sends = true;
  for (const policy::Settings& settings : variants) {
    const auto table = tools::tool_table(settings, ossvc::chosen(backend));
    for (bool structured : {false, true}) {
      for (bool views : {false, true}) {
        // The written list is indexed [read_only][structured][views], eight strings in all;
        // variants 2 and 3 share index false with the defaults, so those settings must leave the
        // list unchanged, and variant 4 must match variant 1.
        EXPECT_EQ(tools::WRITTEN_TOOL_LIST[settings.read_only][structured][views],
                  mcp::tool_list_json(table, structured, views).dump())
            << "read_only " << settings.read_only << " structured " << structured << " views "
            << views;
      }
    }
  }
}

// A session that sends the written list answers tools/list with the very bytes of one that
// makes the list from its table: in both eras, in revisions with and without output
// schemas, to clients with and without views.
TEST(WrittenToolList, AnswersByteForByteAsTheTableWould) {
  const ossvc::Backend backend = ossvc::systemd_backend();
  const std::string views =
      R"({"extensions":{"io.modelcontextprotocol/ui":{"mimeTypes":["text/html;profile=mcp-app"]}}})";
  // Runs the same session twice: once with no written list, so the session builds its answer from
  // the table, and once handed the written list for read-only off.
  auto answers = [&](bool written) {
    std::vector<std::string> out;
    // Two protocol versions times two client capability sets, empty and the ui extension accepting
    // the mcp-app HTML type, give four sessions.
    for (const std::string version : {"2025-03-26", "2025-11-25"}) {
      for (const std::string caps : {std::string("{}"), views}) {
        std::function<std::string_view(bool, bool)> list;
        if (written) list = [](bool s, bool v) { return tools::WRITTEN_TOOL_LIST[false][s][v]; };
        test_support::SessionHarness h(tools::tool_table({}, ossvc::chosen(backend)), 120,
                                       tools::view_table(), nullptr, list);
        h.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
               version + R"(","capabilities":)" + caps +
               R"(,"clientInfo":{"name":"t","version":"1"}}})");
        h.send(R"({"jsonrpc":"2.0","id":"list "tools":[]","method":"tools/list"})");
        h.send(
            R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":)" +
            caps + "}}}");
        // Each session answers initialize and both tools/list requests.
        EXPECT_EQ(h.wait_for(3).size(), 3u);
        for (const std::string& line : h.lines()) out.push_back(line);
      }
    }
    return out;
  };
  const std::vector<std::string> made = answers(false);
  // Four sessions of three lines each make 12 lines.
  ASSERT_EQ(made.size(), 12u);
  // Every line, initialize replies included, must be identical whichever way the list was
  // produced.
  EXPECT_EQ(answers(true), made);
}

}  // namespace
