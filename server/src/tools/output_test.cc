// The structured output of the whole tool table as a client of structured output reads it:
// which tools declare a schema, that every schema is strict, and that every result of such
// a tool, run on a store and a bridge of its own, carries in its structured part exactly
// the data of its text, in a form the schema admits.
#include "mcp/output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include "mcp/schema.h"
#include "mcp/session.h"
#include "testing/fake_bridge.h"
#include "testing/recorder.h"
#include "testing/test_store.h"
#include "tools/registry.h"

namespace {

namespace fs = std::filesystem;
using mcp::json;

const json NO_CHAT = {{"chat", nullptr}};

const std::set<std::string> STRUCTURED = {
    "search_contacts",    "list_chats",          "get_chat",        "get_direct_chat_by_contact",
    "get_contact_chats",  "get_message_context", "send_message",    "send_file",
    "send_audio_message", "download_media",      "whatsapp_status", "restart_bridge"};

// The strict subset every output schema keeps to, so that a validator in strict mode takes
// it and a model reads the exact types: every value typed, objects closed, no formats.
void expect_strict(const json& root, const json& schema, const std::string& where) {
  ASSERT_TRUE(schema.is_object()) << where;
  if (schema.contains("$ref")) {
    EXPECT_EQ(schema.size(), 1u) << where << ": a reference stands alone";
    const std::string ref = schema["$ref"].get<std::string>();
    ASSERT_EQ(ref.rfind("#/$defs/", 0), 0u) << where << " refers outside the schema: " << ref;
    const std::string name = ref.substr(8);
    ASSERT_TRUE(root.contains("$defs") && root["$defs"].contains(name)) << where << " " << ref;
    return;  // the definition is checked once, from the root
  }
  EXPECT_FALSE(schema.contains("format")) << where;
  ASSERT_TRUE(schema.contains("type")) << where << " has no type";
  const json& type = schema["type"];
  std::vector<std::string> types;
  if (type.is_array()) {
    ASSERT_EQ(type.size(), 2u) << where;
    EXPECT_EQ(type[1], "null") << where << ": one type, or one and null";
    types.push_back(type[0].get<std::string>());
  } else {
    types.push_back(type.get<std::string>());
  }
  const std::set<std::string> known = {"type",  "properties", "required",    "additionalProperties",
                                       "items", "enum",       "description", "$defs"};
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    EXPECT_TRUE(known.count(it.key())) << where << " uses " << it.key();
  }
  if (types[0] == "object") {
    ASSERT_TRUE(schema.contains("properties")) << where;
    // Every record has members that are always there, and a standard validator reads a
    // member as optional unless "required" names it.
    EXPECT_TRUE(schema.contains("required")) << where;
    for (const auto& name : schema.value("required", json::array())) {
      EXPECT_TRUE(schema["properties"].contains(name.get<std::string>()))
          << where << " requires " << name << ", which it does not define";
    }
    for (auto it = schema["properties"].begin(); it != schema["properties"].end(); ++it) {
      expect_strict(root, it.value(), where + "/" + it.key());
    }
  } else if (types[0] == "array") {
    ASSERT_TRUE(schema.contains("items")) << where;
    expect_strict(root, schema["items"], where + "[]");
  } else {
    EXPECT_TRUE(types[0] == "string" || types[0] == "integer" || types[0] == "boolean")
        << where << " is " << types[0];
  }
}

ossvc::Backend backend_with(bool& loaded, std::string& reload_error) {
  ossvc::Backend b;
  b.LABEL = "tandrel-bridge";
  b.service_loaded = [&loaded](const sys::Sys&) { return loaded; };
  b.reload_service = [&reload_error](const sys::Sys&) {
    if (!reload_error.empty()) throw std::runtime_error(reload_error);
  };
  return b;
}

TEST(OutputSchemas, TheRecordToolsDeclareOneAndEachIsStrict) {
  bool loaded = false;
  std::string reload_error;
  const ossvc::Backend backend = backend_with(loaded, reload_error);
  std::set<std::string> declared;
  for (const mcp::Tool& t : tools::tool_table({}, ossvc::chosen(backend))) {
    if (!t.output) continue;
    declared.insert(t.name);
    const json& schema = t.output->schema;
    EXPECT_EQ(schema["type"], "object") << t.name << ": the root is an object";
    expect_strict(schema, schema, t.name);
    const json defs = schema.value("$defs", json::object());
    for (auto it = defs.begin(); it != defs.end(); ++it) {
      EXPECT_EQ(it.value()["type"], "object") << t.name << " $defs/" << it.key();
      expect_strict(schema, it.value(), t.name + " $defs/" + it.key());
    }
    if (!t.output->member.empty()) {
      // The one member, always there.
      EXPECT_EQ(schema["properties"].size(), 1u) << t.name;
      EXPECT_TRUE(schema["properties"].contains(t.output->member)) << t.name;
      EXPECT_EQ(schema["required"], json::array({t.output->member})) << t.name;
    }
  }
  EXPECT_EQ(declared, STRUCTURED);
}

// A store with the nulls the records can hold, a bridge that answers every endpoint, and a
// service backend the test steers.
class StructuredResults : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.add_chat(ALICE, "Alice", "2024-05-01 10:02:00.250000+02:00");
    store_.add_chat(GROUP, "Climbing", "2024-05-01 10:03:00");
    store_.add_chat(NAMELESS, std::nullopt, std::nullopt);
    store_.add_message("m1", ALICE, ALICE, "hello", "2024-05-01 10:00:00+02:00");
    store_.add_message("m2", ALICE, "me", "hi back", "2024-05-01 10:01:00+02:00", 1);
    store_.add_message("m3", ALICE, ALICE, std::nullopt, "2024-05-01 10:02:00.250000+02:00", 0,
                       "image");
    store_.add_message("g1", GROUP, ALICE, "on the wall", "2024-05-01 10:03:00");
    std::ofstream(fs::path(store_.dir()) / "runtime.json") << json{{"port", bridge_.port()}}.dump();
    std::ofstream(fs::path(store_.dir()) / "voice.ogg") << "OggS";
    const std::string dir = store_.dir();
    auto real_env = sys_.get_env;
    sys_.get_env = [dir, real_env](const std::string& n) -> std::optional<std::string> {
      if (n == "WHATSAPP_DB_DIR") return dir;
      return real_env(n);
    };
  }

  // Runs `name` with `args` and puts its result on the wire as a client of structured
  // output gets it; checks the structured part against the text and the schema, and
  // returns the structured part.
  json run(const std::string& name, const json& args) {
    for (const mcp::Tool& t : tools_) {
      if (t.name != name) continue;
      called_.insert(name);
      mcp::CallContext ctx{.sys = sys_};
      json r =
          mcp::tool_result_json(t.handler(mcp::check_arguments(t, args).value(), ctx), &*t.output);
      EXPECT_FALSE(r.contains("isError")) << name << args << ": " << r.dump();
      if (!r.contains("structuredContent")) {
        ADD_FAILURE() << name << args << " has no structured part";
        return nullptr;
      }
      const json& structured = r["structuredContent"];
      EXPECT_EQ(mcp::schema_mismatch(t.output->schema, structured), std::nullopt) << name << args;
      const json unwrapped =
          t.output->member.empty() ? structured : structured.value(t.output->member, json());
      if (r["content"].empty()) {
        EXPECT_TRUE(unwrapped.is_null()) << name << args << ": no text, so nothing";
      } else {
        EXPECT_EQ(r["content"].size(), 1u) << name;
        EXPECT_EQ(json::parse(r["content"][0]["text"].get<std::string>()), unwrapped)
            << name << args;
      }
      return structured;
    }
    ADD_FAILURE() << "no tool " << name;
    return nullptr;
  }

  static constexpr char ALICE[] = "4915123456789@s.whatsapp.net";
  static constexpr char GROUP[] = "123456789-161@g.us";
  static constexpr char NAMELESS[] = "4917000000000@s.whatsapp.net";
  test_support::TempStore store_;
  test_support::Bridge bridge_{
      {.body = R"({"success":true,"message":"Message sent","path":"/media/m3.jpg",)"
               R"("connected":true,"logged_in":true})"}};
  test_support::Recorder rec_;
  sys::Sys sys_ = rec_.sys();
  bool loaded_ = true;
  std::string reload_error_;
  ossvc::Backend backend_ = backend_with(loaded_, reload_error_);
  std::vector<mcp::Tool> tools_ = tools::tool_table({}, ossvc::chosen(backend_));
  std::set<std::string> called_;
};

TEST_F(StructuredResults, EveryToolsStructuredPartIsItsText) {
  const std::string media = (fs::path(store_.dir()) / "voice.ogg").string();
  EXPECT_EQ(run("search_contacts", {{"query", "49"}})["contacts"].size(), 2u);
  EXPECT_EQ(run("search_contacts", {{"query", "nobody"}})["contacts"], json::array());
  const json chats = run("list_chats", json::object())["chats"];
  ASSERT_EQ(chats.size(), 3u);
  EXPECT_EQ(chats[1]["last_is_from_me"], 0) << "flags stay the stored integers";
  EXPECT_TRUE(chats[2]["last_message_time"].is_null());
  run("list_chats", {{"include_last_message", false}, {"sort_by", "name"}});
  EXPECT_EQ(run("get_chat", {{"chat_jid", ALICE}})["chat"]["last_message"], nullptr);
  EXPECT_EQ(run("get_chat", {{"chat_jid", "nobody@s.whatsapp.net"}}), NO_CHAT);
  EXPECT_EQ(
      run("get_direct_chat_by_contact", {{"sender_phone_number", "4915123456789"}})["chat"]["jid"],
      ALICE);
  EXPECT_EQ(run("get_direct_chat_by_contact", {{"sender_phone_number", "5555"}}), NO_CHAT);
  EXPECT_EQ(run("get_contact_chats", {{"jid", ALICE}})["chats"].size(), 2u);  // each chat once
  const json context = run("get_message_context", {{"message_id", "m2"}});
  EXPECT_EQ(context["message"]["is_from_me"], 1);
  EXPECT_EQ(context["after"][0]["media_type"], "image");
  EXPECT_EQ(context["after"][0]["timestamp"], "2024-05-01T10:02:00.250000+02:00");

  EXPECT_EQ(run("send_message", {{"recipient", ALICE}, {"message", "hi"}})["success"], true);
  EXPECT_EQ(run("send_message", {{"recipient", ""}, {"message", "hi"}})["success"], false);
  run("send_file", {{"recipient", ALICE}, {"media_path", media}});
  EXPECT_EQ(run("send_file", {{"recipient", ALICE}, {"media_path", "/nowhere"}})["message"],
            "Media file not found: /nowhere");
  run("send_audio_message", {{"recipient", GROUP}, {"media_path", media}});
  EXPECT_EQ(run("download_media", {{"message_id", "m3"}, {"chat_jid", ALICE}})["file_path"],
            "/media/m3.jpg");

  EXPECT_EQ(run("whatsapp_status", json::object())["logged_in"], true);
  EXPECT_EQ(run("restart_bridge", json::object())["action"], "none");
  EXPECT_EQ(run("restart_bridge", {{"force", true}})["action"], "restarted");
  reload_error_ = "the service manager is gone";
  EXPECT_EQ(run("restart_bridge", {{"force", true}})["action"], "restart_failed");

  // A bridge that answers with no file path, and one that is down.
  bridge_.set_answer({.body = R"({"success":false,"message":"no such message"})"});
  EXPECT_FALSE(
      run("download_media", {{"message_id", "x"}, {"chat_jid", ALICE}}).contains("file_path"));
  bridge_.set_answer({.body = "[1]"});
  EXPECT_EQ(run("whatsapp_status", json::object())["needs_pairing"], true);

  EXPECT_EQ(called_, STRUCTURED) << "every tool with a schema was run";
}

}  // namespace
