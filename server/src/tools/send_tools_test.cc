#include "tools/send_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mcp/schema.h"
#include "policy/settings.h"
#include "testing/fake_bridge.h"
#include "testing/recorder.h"

namespace tools {
namespace {

namespace fs = std::filesystem;
using mcp::json;

class SendToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.publish(bridge_.port()); }

  // `answer`, when set, is the person's answer to every question, which are kept.
  json call(const mcp::Tool& tool, const json& args,
            std::optional<mcp::ElicitReply> answer = std::nullopt) {
    mcp::CallContext ctx{.sys = sys_};
    if (answer) {
      ctx.elicit = [this, answer](const std::string& message, const json&) {
        questions_.push_back(message);
        return *answer;
      };
    }
    mcp::Result r = tool.handler(args, ctx);
    const auto* j = std::get_if<mcp::Json>(&r);
    if (!j) {
      ADD_FAILURE() << tool.name << " did not answer with a dictionary";
      return nullptr;
    }
    return j->value;
  }

  test_support::StoreDir store_;
  test_support::Bridge bridge_{{.body = R"({"success": true, "message": "Message sent to 123"})"}};
  test_support::Recorder rec_;
  sys::Sys sys_ = rec_.sys();
  std::vector<std::string> questions_;
};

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
  for (const auto& tool : {send_message_tool(), send_file_tool(), send_audio_message_tool()}) {
    EXPECT_NE(mcp::tool_description(tool).find("123456789@s.whatsapp.net"), std::string::npos);
    EXPECT_NE(mcp::tool_description(tool).find("123456789@g.us"), std::string::npos);
    EXPECT_EQ(tool.annotations.idempotent, false);
  }
  EXPECT_NE(mcp::tool_description(send_audio_message_tool()).find("send_file"), std::string::npos);
}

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

TEST_F(SendToolsTest, EmptyRecipientIsAnsweredWithoutARequest) {
  EXPECT_EQ(call(send_message_tool(), {{"recipient", ""}, {"message", "hi"}}).dump(),
            R"({"success":false,"message":"Recipient must be provided"})");
  EXPECT_TRUE(bridge_.requests().empty());
}

TEST_F(SendToolsTest, AudioIsConvertedByRealFfmpegBeforeSending) {
  std::string mp3 = store_.path() + "/memo.mp3";
  sys::ProcResult made = sys::real().run(
      {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=300:duration=1", "-y", mp3});
  ASSERT_EQ(made.status, 0) << made.err;
  json answer = call(send_audio_message_tool(), {{"recipient", "123"}, {"media_path", mp3}});
  EXPECT_EQ(answer["success"], true) << answer.dump();
  auto seen = bridge_.requests();
  ASSERT_EQ(seen.size(), 1u);
  std::string sent = seen[0].json_body["media_path"].get<std::string>();
  EXPECT_TRUE(sent.ends_with(".ogg")) << sent;
  sys::ProcResult probe =
      sys::real().run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                       "default=noprint_wrappers=1:nokey=1", sent});
  EXPECT_EQ(probe.out, "opus\n") << probe.err;
  fs::remove(sent);
}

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
    bridge_.set_answer({.body = c.bridge_body});
    EXPECT_EQ(call(download_media_tool(), {{"message_id", "M1"}, {"chat_jid", "123@g.us"}}).dump(),
              c.dictionary)
        << c.bridge_body;
  }
}

// The plain argument checks answer first, as without settings; then the recipient, then
// the folder, and only a send that would go out is put to the person.
TEST_F(SendToolsTest, SettingsRefuseInOrderAndAskOnlyAboutWhatWouldGo) {
  fs::create_directory(store_.path() + "/ok");
  std::string inside = store_.path() + "/ok/doc.pdf";
  std::ofstream(inside) << "%PDF";
  std::string outside = store_.path() + "/doc.pdf";
  std::ofstream(outside) << "%PDF";
  policy::Settings settings;
  settings.allowed_recipients = policy::parse_allowed_recipients("123");
  settings.send_dirs = policy::parse_send_dirs(store_.path() + "/ok", ':');
  settings.confirm_sends = true;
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
  EXPECT_EQ(bridge_.requests().back().json_body["media_path"], fs::canonical(inside).string());
}

}  // namespace
}  // namespace tools
