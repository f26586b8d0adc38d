/*
 * Tests for the send and download tools, run against a fake bridge that records each request it
 * gets and answers with a body the test chooses. A recorder supplies the system handle, so the
 * tests control the clock and can read the logs. Questions to the person are faked through the
 * call context's elicit callback. Sends that wait for a click in a view are followed from the
 * token placed in the result's `_meta` to the confirm or decline tool, which must share the same
 * SendTokens instance. Each check counts bridge requests to prove what was sent and what was not.
 */
#include "tools/send_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "mcp/schema.h"
#include "mcp/session.h"
#include "policy/confirm.h"
#include "policy/settings.h"
#include "store/imported.h"
#include "testing/fake_bridge.h"
#include "testing/recorder.h"
#include "testing/test_store.h"

namespace tools {
namespace {

namespace fs = std::filesystem;
using mcp::json;

// Fixture shared by every tool test: a store directory that knows the fake bridge's port, a bridge
// that reports success by default, and a record of the questions put to the person.
class SendToolsTest : public ::testing::Test {
 protected:
  // The port is published before any test body runs, so every tool call in a test can reach this
  // fixture's bridge.
  void SetUp() override { store_.publish(bridge_.port()); }

  // `answer`, when set, is the person's answer to every question, which are kept.
  json call(const mcp::Tool& tool, const json& args,
            std::optional<mcp::ElicitReply> answer = std::nullopt) {
    // Without an answer, elicit stays unset, so the handler sees a host that cannot ask; with one,
    // every question gets the same reply.
    mcp::CallContext ctx{.sys = sys_};
    if (answer) {
      // `answer` is captured by value, so the reply outlives this call's argument; each question
      // is recorded so tests can check whether the person was asked and how often.
      ctx.elicit = [this, answer](const std::string& message, const json&) {
        questions_.push_back(message);
        return *answer;
      };
    }
    // A tool result is a variant; these tools are expected to answer with the Json alternative
    // only.
    mcp::Result r = tool.handler(args, ctx);
    const auto* j = std::get_if<mcp::Json>(&r);
    if (!j) {
      // Returning null lets the test go on, so its later value checks fail instead of reading a
      // missing result.
      ADD_FAILURE() << tool.name << " did not answer with a dictionary";
      return nullptr;
    }
    return j->value;
  }

  test_support::StoreDir store_;
  // Default bridge reply for every send; its "message" is what a successful send passes back, e.g.
  // "Message sent to 123".
  test_support::Bridge bridge_{{.body = R"({"success": true, "message": "Message sent to 123"})"}};
  test_support::Recorder rec_;
  // Built from rec_, which is declared before it, so rec_ already exists when this initializer
  // runs; tests move rec_.now and read rec_.logs through it.
  sys::Sys sys_ = rec_.sys();
  // Cleared per case by tests that count questions, since call() only ever appends.
  std::vector<std::string> questions_;
};

// Each tool has fixed parameters in a fixed order, all strings and all required, and each is named
// as " name: " in the description.
TEST(SendToolDefinitions, NamesParametersAndAnnotations) {
  struct Case {
    mcp::Tool tool;
    const char* name;
    std::vector<std::string> params;
  } cases[] = {
      {send_message_tool(), "send_message", {"recipient", "message"}},
      {send_file_tool(), "send_file", {"recipient", "media_path"}},
      {send_audio_message_tool(), "send_audio_message", {"recipient", "media_path"}},
      {download_media_tool(), "download_media", {"message_id", "chat_jid"}},
  };
  // All four tools are marked not read-only, not destructive and open-world.
  for (const auto& c : cases) {
    EXPECT_EQ(c.tool.name, c.name);
    std::vector<std::string> names;
    for (const auto& p : c.tool.params) {
      names.push_back(p.name);
      EXPECT_EQ(p.type, mcp::ParamType::string) << c.name << " " << p.name;
      EXPECT_FALSE(p.default_value) << c.name << " " << p.name << " is required";
      EXPECT_NE(mcp::tool_description(c.tool).find(" " + p.name + ": "), std::string::npos)
          << c.name << " describes " << p.name;
    }
    EXPECT_EQ(names, c.params) << c.name;
    EXPECT_FALSE(c.tool.annotations.read_only) << c.name;
    EXPECT_EQ(c.tool.annotations.destructive, false) << c.name;
    EXPECT_EQ(c.tool.annotations.open_world, true) << c.name;
  }
  // Only the three sends must show both example JID forms, a user JID and a group JID, and be
  // marked not idempotent.
  for (const auto& tool : {send_message_tool(), send_file_tool(), send_audio_message_tool()}) {
    EXPECT_NE(mcp::tool_description(tool).find("123456789@s.whatsapp.net"), std::string::npos);
    EXPECT_NE(mcp::tool_description(tool).find("123456789@g.us"), std::string::npos);
    EXPECT_EQ(tool.annotations.idempotent, false);
  }
  // The audio tool's description points to send_file, presumably for files that are not voice
  // messages.
  EXPECT_NE(mcp::tool_description(send_audio_message_tool()).find("send_file"), std::string::npos);
}

// The files only need to exist; each send passes the bridge's dictionary through, re-serialized
// compactly, so three sends give three requests.
TEST_F(SendToolsTest, SendsAnswerWithTheSuccessDictionary) {
  std::string file = store_.path() + "/doc.pdf";
  std::ofstream(file) << "%PDF";
  std::string ogg = store_.path() + "/voice.ogg";
  std::ofstream(ogg) << "OggS";
  const std::string expected = R"({"success":true,"message":"Message sent to 123"})";
  EXPECT_EQ(call(send_message_tool(), {{"recipient", "123"}, {"message", "hi"}}).dump(), expected);
  EXPECT_EQ(call(send_file_tool(), {{"recipient", "123"}, {"media_path", file}}).dump(), expected);
  EXPECT_EQ(call(send_audio_message_tool(), {{"recipient", "123"}, {"media_path", ogg}}).dump(),
            expected);
  EXPECT_EQ(bridge_.requests().size(), 3u);
}

// An empty recipient is answered by the tool itself, before any request reaches the bridge.
TEST_F(SendToolsTest, EmptyRecipientIsAnsweredWithoutARequest) {
  EXPECT_EQ(call(send_message_tool(), {{"recipient", ""}, {"message", "hi"}}).dump(),
            R"({"success":false,"message":"Recipient must be provided"})");
  EXPECT_TRUE(bridge_.requests().empty());
}

// Requires real ffmpeg and ffprobe: a one-second sine tone is written as MP3 so the tool has audio
// to convert.
TEST_F(SendToolsTest, AudioIsConvertedByRealFfmpegBeforeSending) {
  std::string mp3 = store_.path() + "/memo.mp3";
  sys::ProcResult made = sys::real().run(
      {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=300:duration=1", "-y", mp3});
  ASSERT_EQ(made.status, 0) << made.err;
  json answer = call(send_audio_message_tool(), {{"recipient", "123"}, {"media_path", mp3}});
  EXPECT_EQ(answer["success"], true) << answer.dump();
  auto seen = bridge_.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The bridge must receive a different file than the one given: an .ogg path whose only stream
  // ffprobe reports as opus.
  std::string sent = seen[0].json_body["media_path"].get<std::string>();
  EXPECT_TRUE(sent.ends_with(".ogg")) << sent;
  sys::ProcResult probe =
      sys::real().run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                       "default=noprint_wrappers=1:nokey=1", sent});
  EXPECT_EQ(probe.out, "opus\n") << probe.err;
  // The converted file is removed once it has been checked.
  fs::remove(sent);
}

// Only a successful reply that carries "path" becomes a success, with that path returned as
// "file_path"; a missing path, a bridge failure and an unparsable body all give the same fixed
// failure, and the bridge's own message is dropped.
TEST_F(SendToolsTest, DownloadDictionaries) {
  struct Case {
    const char* bridge_body;
    const char* dictionary;
  } cases[] = {
      {R"({"success": true, "message": "ok", "path": "/media/a.jpg"})",
       R"({"success":true,"message":"Media downloaded successfully","file_path":"/media/a.jpg"})"},
      {R"({"success": true, "message": "ok"})",
       R"({"success":false,"message":"Failed to download media"})"},
      {R"({"success": false, "message": "expired"})",
       R"({"success":false,"message":"Failed to download media"})"},
      {"garbage", R"({"success":false,"message":"Failed to download media"})"},
  };
  for (const auto& c : cases) {
    // The bridge's answer is replaced for each case; the bridge itself stays the same one.
    bridge_.set_answer({.body = c.bridge_body});
    EXPECT_EQ(call(download_media_tool(), {{"message_id", "M1"}, {"chat_jid", "123@g.us"}}).dump(),
              c.dictionary)
        << c.bridge_body;
  }
}

// The plain argument checks answer first, as without settings; then the recipient, then
// the folder, and only a send that would go out is put to the person.
TEST_F(SendToolsTest, SettingsRefuseInOrderAndAskOnlyAboutWhatWouldGo) {
  // Only files under "ok" may be sent; a copy of the same file just outside it shows the folder
  // rule alone refusing.
  fs::create_directory(store_.path() + "/ok");
  std::string inside = store_.path() + "/ok/doc.pdf";
  std::ofstream(inside) << "%PDF";
  std::string outside = store_.path() + "/doc.pdf";
  std::ofstream(outside) << "%PDF";
  // The settings allow recipient 123 only and folder "ok" only, with confirmation on, so each case
  // can fail at exactly one step.
  policy::Settings settings;
  settings.allowed_recipients = policy::parse_allowed_recipients("123");
  settings.send_dirs = policy::parse_send_dirs(store_.path() + "/ok", ':');
  settings.confirm_sends = true;
  // Only this exact shape, action "accept" with confirm true, lets a send go.
  mcp::ElicitReply yes{.status = mcp::ElicitReply::Status::answered,
                       .result = json::parse(R"({"action":"accept","content":{"confirm":true}})"),
                       .error = ""};
  mcp::ElicitReply no{.status = mcp::ElicitReply::Status::answered,
                      .result = json::parse(R"({"action":"decline"})"),
                      .error = ""};
  struct {
    json args;
    mcp::ElicitReply answer;
    const char* starts;  // the start of the message
    bool asked;
    bool sent;
  } cases[] = {
      {{{"recipient", ""}, {"media_path", outside}},
       yes,
       "Recipient must be provided",
       false,
       false},
      {{{"recipient", "456"}, {"media_path", ""}},
       yes,
       "Media path must be provided",
       false,
       false},
      {{{"recipient", "456"}, {"media_path", store_.path()}},
       yes,
       "Media file not found",
       false,
       false},
      {{{"recipient", "456"}, {"media_path", inside}},
       yes,
       "Not sent: 456 is not one",
       false,
       false},
      {{{"recipient", "123"}, {"media_path", outside}}, yes, "Not sent: /", false, false},
      {{{"recipient", "123"}, {"media_path", inside}},
       no,
       "Not sent: the user declined",
       true,
       false},
      {{{"recipient", "123"}, {"media_path", inside}}, yes, "Message sent to 123", true, true},
  };
  for (const auto& c : cases) {
    questions_.clear();
    std::size_t before = bridge_.requests().size();
    json r = call(send_file_tool(settings), c.args, c.answer);
    EXPECT_TRUE(r["message"].get<std::string>().starts_with(c.starts)) << c.args << " " << r;
    EXPECT_EQ(questions_.size(), c.asked ? 1u : 0u) << c.args;
    EXPECT_EQ(bridge_.requests().size(), before + (c.sent ? 1 : 0)) << c.args;
  }
  // The bridge receives the canonical form of the path, not the path as given.
  EXPECT_EQ(bridge_.requests().back().json_body["media_path"], fs::canonical(inside).string());
}

// What came from an import is refused with the import's words before every setting: nobody
// is asked, no rule is named, nothing reaches the bridge; the same settings still send to a
// chat of the account.
TEST_F(SendToolsTest, ImportedChatsAreRefusedBeforeEverySettingAndQuestion) {
  // A store of this test's own, published to the same bridge, so imported chats can be inserted
  // into it.
  test_support::TempStore store;
  store.publish(bridge_.port());
  // Three chats are marked as imported: a user JID and two group JIDs.
  store.exec(
      "INSERT INTO imported_chats VALUES ('4915199999999@s.whatsapp.net'),"
      " ('imported-0a1b2c3d4e5f6a7b8c9d@g.us'), ('120363999999999999@g.us')");
  const std::string outside = store.dir() + "/photo.jpg";
  std::ofstream(outside) << "jpeg";
  policy::Settings settings;
  settings.allowed_recipients = policy::parse_allowed_recipients("123");
  settings.send_dirs = policy::parse_send_dirs(store.dir() + "/ok", ':');
  settings.confirm_sends = true;
  mcp::ElicitReply yes{.status = mcp::ElicitReply::Status::answered,
                       .result = json::parse(R"({"action":"accept","content":{"confirm":true}})"),
                       .error = ""};
  // A bare number matching an imported user JID is refused too, and so are addresses in the
  // imported.invalid domain in any letter case, though no table row holds them.
  const char* recipients[] = {"4915199999999",
                              "4915199999999@s.whatsapp.net",
                              "imported-0a1b2c3d4e5f6a7b8c9d@g.us",
                              "120363999999999999@g.us",
                              "anna.3f9a0c12be44@imported.invalid",
                              "Anna.3F9A0C12BE44@Imported.INVALID"};
  // None of these recipients is 123 and the file is outside "ok", and the audio path does not
  // exist; the import refusal must win over each of those checks.
  for (const std::string recipient : recipients) {
    for (const auto& [tool, args] : {
             std::pair{send_message_tool(settings),
                       json{{"recipient", recipient}, {"message", "hi"}}},
             std::pair{send_file_tool(settings),
                       json{{"recipient", recipient}, {"media_path", outside}}},
             std::pair{send_audio_message_tool(settings),
                       json{{"recipient", recipient}, {"media_path", "/no/such.ogg"}}},
         }) {
      questions_.clear();
      EXPECT_EQ(call(tool, args, yes),
                (json{{"success", false},
                      {"message", "Cannot send to " + recipient +
                                      ": this chat was imported from a chat export, and this "
                                      "bridge cannot deliver to it"}}))
          << tool.name << " " << recipient;
      // Confirmation is on and the reply would accept, yet nobody is asked.
      EXPECT_TRUE(questions_.empty()) << tool.name << " " << recipient;
    }
  }
  EXPECT_TRUE(bridge_.requests().empty());
  // With the same settings, the allowed recipient 123 is asked once and sent once, and nothing is
  // logged on either path.
  json sent = call(send_message_tool(settings), {{"recipient", "123"}, {"message", "hi"}}, yes);
  EXPECT_EQ(sent["success"], true) << sent;
  EXPECT_EQ(questions_.size(), 1u);
  EXPECT_EQ(bridge_.requests().size(), 1u);
  EXPECT_TRUE(rec_.logs.empty());
  // A store written before imports holds no imported chat.
  test_support::TempStore older(/*with_schema=*/false);
  older.exec("CREATE TABLE chats (jid TEXT PRIMARY KEY, name TEXT, last_message_time TEXT)");
  EXPECT_FALSE(store::is_imported_recipient(sys_, "4915199999999"));
  // The imported.invalid address is still recognized with no table present, and the missing table
  // is not logged.
  EXPECT_TRUE(store::is_imported_recipient(sys_, "anna.3f9a0c12be44@imported.invalid"));
  EXPECT_TRUE(rec_.logs.empty());
}

// Confirmation in a view, for a client that renders views but cannot be asked.
class ViewConfirmTest : public SendToolsTest {
 protected:
  // Confirmation on with a 60-second limit; both 123 and 456 are allowed, so a confirm that still
  // sends can be told apart from one refused by narrower settings.
  ViewConfirmTest() {
    settings_.confirm_sends = true;
    settings_.confirm_timeout_seconds = 60;
    settings_.allowed_recipients = policy::parse_allowed_recipients("123,456");
  }

  // The whole result as it goes on the wire, from a client that renders views.
  json wire(const mcp::Tool& tool, const json& args, bool views = true) {
    mcp::CallContext ctx{.sys = sys_};
    ctx.views = views;
    auto checked = mcp::check_arguments(tool, args);
    if (!checked) return mcp::tool_error_json(checked.error());
    return mcp::tool_result_json(tool.handler(*checked, ctx));
  }
  // Reads the tool's dictionary from the text of the first content item.
  static json answer(const json& wire) {
    return json::parse(wire["content"][0]["text"].get<std::string>());
  }
  // The token the send handed out, after checking it is nowhere the model reads.
  std::string token_of(const json& wire) {
    // The token is read only from the result's `_meta`; the content text must not contain it and
    // no structuredContent may be present.
    const json details = wire["_meta"]["tandrel/confirmation"];
    const std::string token = details["token"].get<std::string>();
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(wire["content"].dump().find(token), std::string::npos);
    EXPECT_FALSE(wire.contains("structuredContent"));
    return token;
  }
  // Sends are counted as requests the bridge has received.
  std::size_t sends() const { return bridge_.requests().size(); }

  policy::Settings settings_;
  // The same instance is handed to the send tool and to the confirm and decline tools, so a token
  // handed out by a send can be found again.
  std::shared_ptr<policy::SendTokens> tokens_ = std::make_shared<policy::SendTokens>();
};

TEST_F(ViewConfirmTest, TheSendWaitsShowingWhatWouldGoAndTheClickSendsItOnce) {
  json first =
      wire(send_message_tool(settings_, tokens_), {{"recipient", "123"}, {"message", "hi"}});
  // The send answers as not sent with the pending message, and the bridge is not called until the
  // click.
  EXPECT_EQ(answer(first), (json{{"success", false}, {"message", policy::VIEW_PENDING_MESSAGE}}));
  const std::string token = token_of(first);
  json details = first["_meta"]["tandrel/confirmation"];
  details.erase("token");
  // The recipient is resolved to a full user JID, while the question shows the number as given;
  // expires_in_seconds comes from the 60-second setting.
  EXPECT_EQ(
      details.dump(),
      R"({"tool":"send_message","recipient":"123@s.whatsapp.net","chat_name":null,"text":"hi","title":"Send this WhatsApp message?","file":null,"question":"Send this WhatsApp message?\n\nTo: 123\nMessage:\nhi","expires_in_seconds":60.0})");
  EXPECT_EQ(sends(), 0u);

  const mcp::Tool confirm = confirm_send_tool(settings_, tokens_);
  EXPECT_EQ(answer(wire(confirm, {{"token", token}}))["success"], true);
  ASSERT_EQ(sends(), 1u);
  EXPECT_EQ(bridge_.requests()[0].json_body["message"], "hi");
  // The token was used up by the first confirm, so a replay is answered as unknown.
  EXPECT_EQ(answer(wire(confirm, {{"token", token}}))["message"], policy::UNKNOWN_TOKEN_MESSAGE);
  EXPECT_EQ(sends(), 1u) << "a replayed token sends nothing";
}

TEST_F(ViewConfirmTest, AFileSendShowsNameSizeAndFolderOfTheFileThatWouldBeRead) {
  // The path is canonical so that the folder shown can be compared with its parent directory.
  const std::string path = fs::canonical(store_.path()).string() + "/photo.jpg";
  std::ofstream(path) << "12345";
  json first =
      wire(send_file_tool(settings_, tokens_), {{"recipient", "456"}, {"media_path", path}});
  token_of(first);
  const json details = first["_meta"]["tandrel/confirmation"];
  EXPECT_EQ(details["tool"], "send_file");
  EXPECT_TRUE(details["text"].is_null());
  EXPECT_EQ(details["title"], "Send this file on WhatsApp?");
  // Five bytes were written, so size is 5 and size_text is "5 bytes"; for a file send, text is
  // null.
  EXPECT_EQ(details["file"], (json{{"label", "File"},
                                   {"name", "photo.jpg"},
                                   {"size", 5},
                                   {"size_text", "5 bytes"},
                                   {"folder", fs::path(path).parent_path()}}));
  EXPECT_EQ(sends(), 0u);
}

// What each way of using a token sends: only the one click on a send still allowed, within
// its time, for what the person was shown.
TEST_F(ViewConfirmTest, TokenRules) {
  const std::string path = store_.path() + "/doc.pdf";
  // Narrower allows only 456, so a token for 123 is refused when it is confirmed under these
  // settings.
  policy::Settings narrower = settings_;
  narrower.allowed_recipients = policy::parse_allowed_recipients("456");
  struct {
    const char* name;
    // Each use returns the message of the last answer it got.
    std::function<std::string(const std::string& token)> use;  // gives the answer's message
    std::size_t sent;
    const char* message;  // the start of the last answer
  } cases[] = {
      {"confirmed",
       [&](const std::string& t) {
         return answer(wire(confirm_send_tool(settings_, tokens_), {{"token", t}}))["message"]
             .get<std::string>();
       },
       1, "Message sent"},
      {"replayed",
       [&](const std::string& t) {
         wire(confirm_send_tool(settings_, tokens_), {{"token", t}});
         return answer(wire(confirm_send_tool(settings_, tokens_), {{"token", t}}))["message"]
             .get<std::string>();
       },
       1, policy::UNKNOWN_TOKEN_MESSAGE},
      {"declined",
       [&](const std::string& t) {
         EXPECT_EQ(answer(wire(decline_send_tool(tokens_), {{"token", t}})),
                   (json{{"success", true}, {"message", "Not sent."}}));
         return answer(wire(confirm_send_tool(settings_, tokens_), {{"token", t}}))["message"]
             .get<std::string>();
       },
       0, policy::UNKNOWN_TOKEN_MESSAGE},
      {"expired",
       [&](const std::string& t) {
         // Moving the clock exactly 60 seconds, the configured limit, already counts as too late.
         rec_.now += 60;
         return answer(wire(confirm_send_tool(settings_, tokens_), {{"token", t}}))["message"]
             .get<std::string>();
       },
       0, "Not sent: the user did not confirm this send within 60 seconds."},
      {"given other arguments beside it",
       [&](const std::string& t) {
         // Arguments other than the token are ignored: the bridge gets 123 and the canonical path
         // stored with the token, not 456 and the other path.
         json r = answer(wire(confirm_send_tool(settings_, tokens_),
                              {{"token", t}, {"recipient", "456"}, {"media_path", "/etc/passwd"}}));
         EXPECT_EQ(bridge_.requests().back().json_body["recipient"], "123");
         EXPECT_EQ(bridge_.requests().back().json_body["media_path"], fs::canonical(path).string());
         return r["message"].get<std::string>();
       },
       1, "Message sent"},
      {"settings changed",
       [&](const std::string& t) {
         return answer(wire(confirm_send_tool(narrower, tokens_), {{"token", t}}))["message"]
             .get<std::string>();
       },
       0, "Not sent: 123 is not one"},
      {"other file behind the same arguments",
       [&](const std::string& t) {
         // The file grows from 4 bytes to 11 behind the same path, so the confirm refuses it as
         // changed.
         std::ofstream(path) << "%PDF-longer";
         return answer(wire(confirm_send_tool(settings_, tokens_), {{"token", t}}))["message"]
             .get<std::string>();
       },
       0, policy::CHANGED_MESSAGE},
      {"file gone",
       [&](const std::string& t) {
         fs::remove(path);
         return answer(wire(confirm_send_tool(settings_, tokens_), {{"token", t}}))["message"]
             .get<std::string>();
       },
       0, "Media file not found"},
      {"unknown",
       [&](const std::string& t) {
         std::string forged = t;
         // The first character is switched between 'a' and 'b', so the forged token always differs
         // from the real one.
         forged[0] = forged[0] == 'a' ? 'b' : 'a';
         return answer(wire(confirm_send_tool(settings_, tokens_), {{"token", forged}}))["message"]
             .get<std::string>();
       },
       0, policy::UNKNOWN_TOKEN_MESSAGE},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh 4-byte file and a new token, because earlier cases change,
    // remove or use up theirs.
    std::ofstream(path) << "%PDF";
    const std::size_t before = sends();
    const std::string token = token_of(
        wire(send_file_tool(settings_, tokens_), {{"recipient", "123"}, {"media_path", path}}));
    const std::string message = c.use(token);
    EXPECT_TRUE(message.starts_with(c.message)) << c.name << ": " << message;
    EXPECT_EQ(sends() - before, c.sent) << c.name;
  }
}

// The view is the way only where the host renders views and cannot ask: one that can ask is
// asked, and one that can do neither is refused as before.
TEST_F(ViewConfirmTest, HostsThatCanAskAreAskedAndOthersRefused) {
  // Built directly, not through wire(), so that an elicit callback can sit beside views.
  mcp::CallContext asking{.sys = sys_};
  asking.views = true;
  asking.elicit = [this](const std::string& message, const json&) {
    questions_.push_back(message);
    return mcp::ElicitReply{
        .status = mcp::ElicitReply::Status::answered,
        .result = json::parse(R"({"action":"accept","content":{"confirm":true}})"),
        .error = ""};
  };
  json asked =
      mcp::tool_result_json(send_message_tool(settings_, tokens_)
                                .handler({{"recipient", "123"}, {"message", "hi"}}, asking));
  // A host that can ask is asked and no token is handed out, even though it renders views.
  EXPECT_FALSE(asked.contains("_meta"));
  EXPECT_EQ(answer(asked)["success"], true);
  EXPECT_EQ(questions_.size(), 1u);

  json plain =
      wire(send_message_tool(settings_, tokens_), {{"recipient", "123"}, {"message", "hi"}},
           /*views=*/false);
  EXPECT_FALSE(plain.contains("_meta"));
  EXPECT_TRUE(answer(plain)["message"].get<std::string>().starts_with(
      "Not sent: WHATSAPP_CONFIRM_SENDS requires the user to confirm each send"));
  EXPECT_EQ(tokens_->size(), 0u);
  EXPECT_EQ(sends(), 1u);
}

// Each case pairs a reply with its exact refusal sentence; confirm given as a string or as 1 does
// not count, the action is case-sensitive, a decline wins over confirm true, and the time limit in
// the message comes from the 90 passed in.
TEST(SendConfirmation, OnlyAnAcceptWithTheFieldTrueSends) {
  using S = mcp::ElicitReply::Status;
  auto answered = [](const char* result) {
    return mcp::ElicitReply{.status = S::answered, .result = json::parse(result), .error = ""};
  };
  struct {
    mcp::ElicitReply reply;
    std::optional<std::string> refusal;
  } cases[] = {
      {answered(R"({"action":"accept","content":{"confirm":true}})"), std::nullopt},
      {answered(R"({"action":"accept","content":{"confirm":false}})"),
       "Not sent: the user answered without confirming this send."},
      {answered(R"({"action":"accept","content":{"confirm":"true"}})"),
       "Not sent: the user answered without confirming this send."},
      {answered(R"({"action":"accept","content":{"confirm":1}})"),
       "Not sent: the user answered without confirming this send."},
      {answered(R"({"action":"accept","content":{}})"),
       "Not sent: the user answered without confirming this send."},
      {answered(R"({"action":"accept"})"),
       "Not sent: the user answered without confirming this send."},
      {answered(R"({"action":"decline","content":{"confirm":true}})"),
       "Not sent: the user declined this send."},
      {answered(R"({"action":"cancel"})"),
       "Not sent: the user dismissed the confirmation without sending."},
      {answered(R"({"action":"ACCEPT","content":{"confirm":true}})"),
       "Not sent: the host's answer to the confirmation was not understood."},
      {answered(R"({"content":{"confirm":true}})"),
       "Not sent: the host's answer to the confirmation was not understood."},
      {{.status = S::error, .result = nullptr, .error = "no dialog"},
       "Not sent: the host could not ask the user to confirm this send (no dialog)."},
      {{.status = S::unsupported, .result = nullptr, .error = ""},
       "Not sent: WHATSAPP_CONFIRM_SENDS requires the user to confirm each send, and this host "
       "cannot ask them (it does not support MCP elicitation)."},
      {{.status = S::closed, .result = nullptr, .error = ""},
       "Not sent: the connection to the host closed before the user confirmed this send."},
      {{.status = S::cancelled, .result = nullptr, .error = ""},
       "Not sent: the call was cancelled before the user confirmed this send."},
      {{.status = S::timed_out, .result = nullptr, .error = ""},
       "Not sent: the user did not confirm this send within 90 seconds."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(confirmation_refusal(c.reply, 90), c.refusal) << c.reply.result.dump();
  }
}

}  // namespace
}  // namespace tools
