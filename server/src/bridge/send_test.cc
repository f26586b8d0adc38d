#include "bridge/send.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "testing/fake_bridge.h"
#include "testing/recorder.h"
#include "testing/scoped_env.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;

constexpr Limits QUICK{.connect_seconds = 2, .wait_seconds = 2, .total_seconds = 5};

// Sets an environment variable for the life of the object.
using test_support::ScopedEnv;

// A file as check_file_send finds it.
sys::RegularFile found(const std::string& path) {
  auto f = check_file_send("123456789", path);
  EXPECT_TRUE(f.has_value()) << path;
  return f ? *f : sys::RegularFile{path, 0};
}

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.publish(bridge_.port()); }

  std::string make_file(const std::string& name, const std::string& content = "data") {
    std::string path = store_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  test_support::StoreDir store_;
  test_support::Bridge bridge_{{.status = 200, .body = R"({"success": true, "message": "sent"})"}};
  test_support::Recorder rec_;
  sys::Sys sys_ = rec_.sys();
};

TEST_F(SendTest, AnswersBecomeResults) {
  struct Case {
    test_support::Answer answer;
    json success;
    json message;
  } cases[] = {
      {{.status = 200, .body = R"({"success": true, "message": "Message sent"})"},
       true,
       "Message sent"},
      // Passed on as the bridge gave them.
      {{.status = 200, .body = R"({"success": "yes", "message": {"code": 7}})"},
       "yes",
       json{{"code", 7}}},
      {{.status = 200, .body = R"({"message": "queued"})"}, false, "queued"},
      {{.status = 200, .body = R"({"success": true})"}, true, "Unknown response"},
      {{.status = 200, .body = "{}"}, false, "Unknown response"},
      {{.status = 500, .body = "busy", .content_type = "text/plain"},
       false,
       "Error: HTTP 500 - busy"},
      {{.status = 404, .body = ""}, false, "Error: HTTP 404 - "},
      {{.status = 201, .body = R"({"success": true})"},
       false,
       R"(Error: HTTP 201 - {"success": true})"},
      {{.status = 200, .body = "not json", .content_type = "text/plain"},
       false,
       "Error parsing response: not json"},
      {{.status = 200, .body = ""}, false, "Error parsing response: "},
      {{.status = 200, .body = "[true]"},
       false,
       "Unexpected error: the bridge's answer is not a JSON object: [true]"},
      // A long body is quoted by its beginning only.
      {{.status = 500, .body = std::string(100000, 'e'), .content_type = "text/plain"},
       false,
       "Error: HTTP 500 - " + std::string(500, 'e') + "... (100000 bytes in all)"},
      {{.status = 200, .body = std::string(2000, '<'), .content_type = "text/html"},
       false,
       "Error parsing response: " + std::string(500, '<') + "... (2000 bytes in all)"},
      {{.status = 200, .body = "[\"" + std::string(997, 'a') + "\"]"},
       false,
       "Unexpected error: the bridge's answer is not a JSON object: [\"" + std::string(498, 'a') +
           "... (1001 bytes in all)"},
  };
  for (const auto& c : cases) {
    bridge_.set_answer(c.answer);
    SendResult r = send_message(sys_, "123456789", "hi", QUICK);
    EXPECT_EQ(r.success, c.success) << c.answer.body;
    EXPECT_EQ(r.message, c.message) << c.answer.body;
  }
}

TEST_F(SendTest, SendMessagePostsRecipientThenMessage) {
  SendResult r = send_message(sys_, "123456789@g.us", "hello there", QUICK);
  EXPECT_EQ(r.success, true);
  auto seen = bridge_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/send");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"recipient":"123456789@g.us","message":"hello there"})");
}

TEST_F(SendTest, SendFilePostsThePathOnly) {
  std::string photo = make_file("photo.jpg");
  send_file(sys_, "123456789", found(photo), QUICK);
  auto seen = bridge_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].json_body, (json{{"recipient", "123456789"}, {"media_path", photo}}));
}

TEST_F(SendTest, BadArgumentsMakeNoRequest) {
  std::string file = make_file("note.mp3");
  std::string missing = store_.path() + "/missing.mp3";
  std::string dir = store_.path();
  SendResult text = send_message(sys_, "", "hi", QUICK);
  EXPECT_EQ(text.success, false);
  EXPECT_EQ(text.message, "Recipient must be provided");
  // The file sends' arguments, checked once where the path comes in.
  struct Case {
    std::string recipient;
    std::string path;
    std::string message;
  } cases[] = {
      {"", file, "Recipient must be provided"},
      {"123", "", "Media path must be provided"},
      {"123", missing, "Media file not found: " + missing},
      {"123", dir, "Media file not found: " + dir},
  };
  for (const auto& c : cases) {
    auto checked = check_file_send(c.recipient, c.path);
    ASSERT_FALSE(checked.has_value()) << c.path;
    EXPECT_EQ(checked.error(), c.message) << c.path;
  }
  auto ok = check_file_send("123", file);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->path, file);
  for (const SendResult& r :
       {send_file(sys_, "", *ok, QUICK), send_audio_message(sys_, "", *ok, QUICK)}) {
    EXPECT_EQ(r.success, false);
    EXPECT_EQ(r.message, "Recipient must be provided");
  }
  EXPECT_TRUE(bridge_.requests().empty());
  EXPECT_TRUE(rec_.runs.empty());
}

TEST_F(SendTest, OggAudioGoesOutUnchanged) {
  std::string ogg = make_file("voice.ogg");
  SendResult r = send_audio_message(sys_, "123456789", found(ogg), QUICK);
  EXPECT_EQ(r.success, true);
  EXPECT_TRUE(rec_.runs.empty());
  auto seen = bridge_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].json_body, (json{{"recipient", "123456789"}, {"media_path", ogg}}));
}

// The extension test is case-sensitive, so ".OGG" is converted like any other audio file.
TEST_F(SendTest, OtherAudioIsSentAsATemporaryOggThatStays) {
  for (const char* name : {"voice.mp3", "VOICE.OGG"}) {
    std::string input = make_file(name);
    rec_.runs.clear();
    rec_.run = [](const std::vector<std::string>&) { return sys::ProcResult{0, "", ""}; };
    SendResult r = send_audio_message(sys_, "123456789", found(input), QUICK);
    EXPECT_EQ(r.success, true) << name;
    ASSERT_EQ(rec_.runs.size(), 1u) << name;
    std::string converted = rec_.runs[0].back();
    EXPECT_EQ(rec_.runs[0][2], input);
    EXPECT_TRUE(converted.ends_with(".ogg")) << converted;
    EXPECT_NE(converted, input);
    EXPECT_TRUE(fs::exists(converted)) << "the temporary file stays after the send";
    auto seen = bridge_.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().json_body, (json{{"recipient", "123456789"}, {"media_path", converted}}));
    fs::remove(converted);
  }
}

TEST_F(SendTest, MissingFfmpegAnswersTheConversionMessageWithoutARequest) {
  std::string input = make_file("voice.mp3");
  std::string empty_dir = store_.path() + "/no-programs";
  std::string tmp_dir = store_.path() + "/tmp";
  fs::create_directories(empty_dir);
  fs::create_directories(tmp_dir);
  ScopedEnv path("PATH", empty_dir);
  ScopedEnv tmp("TMPDIR", tmp_dir);
  SendResult r = send_audio_message(sys::real(), "123456789", found(input), QUICK);
  EXPECT_EQ(r.success, false);
  const std::string prefix =
      "Error converting file to opus ogg. You likely need to install ffmpeg: ";
  std::string message = r.message.get<std::string>();
  EXPECT_TRUE(message.starts_with(prefix)) << message;
  EXPECT_GT(message.size(), prefix.size()) << "the start-up error follows";
  EXPECT_TRUE(bridge_.requests().empty());
  EXPECT_TRUE(fs::is_empty(tmp_dir)) << "no temporary file left behind";
}

TEST_F(SendTest, UnreachableBridgeIsARequestError) {
  test_support::SilentPeer silent;
  store_.publish(silent.port());
  SendResult r = send_message(sys_, "123456789", "hi",
                              {.connect_seconds = 1, .wait_seconds = 30, .total_seconds = 0.3});
  EXPECT_EQ(r.success, false);
  EXPECT_EQ(r.message, "Request error: no complete answer from the bridge at http://127.0.0.1:" +
                           std::to_string(silent.port()) + "/api/send within 0.3 seconds");
}

TEST_F(SendTest, DownBridgeIsARequestError) {
  int port;
  {
    test_support::Bridge gone;
    port = gone.port();
  }
  store_.publish(port);
  SendResult r = send_message(sys_, "123456789", "hi", QUICK);
  EXPECT_EQ(r.success, false);
  EXPECT_TRUE(r.message.get<std::string>().starts_with("Request error: ")) << r.message;
}

TEST_F(SendTest, DownloadOutcomes) {
  struct Case {
    test_support::Answer answer;
    std::optional<std::string> path;
    std::string log;
  } cases[] = {
      {{.body = R"({"success": true, "message": "ok", "path": "/media/a.jpg"})"},
       "/media/a.jpg",
       "Media downloaded successfully: /media/a.jpg"},
      {{.body = R"({"success": false, "message": "no media"})"},
       std::nullopt,
       "Download failed: no media"},
      {{.body = R"({"success": false})"}, std::nullopt, "Download failed: Unknown error"},
      // An empty text and a zero are false values, as in the link status.
      {{.body = R"({"success": "", "message": "empty text", "path": "/media/a.jpg"})"},
       std::nullopt,
       "Download failed: empty text"},
      {{.body = R"({"success": 0, "message": "zero", "path": "/media/a.jpg"})"},
       std::nullopt,
       "Download failed: zero"},
      {{.body = R"({"message": "gone"})"}, std::nullopt, "Download failed: gone"},
      {{.body = R"({"success": true, "message": "ok"})"},
       std::nullopt,
       "Download failed: the bridge reported success but gave no file path"},
      {{.body = R"({"success": true, "path": ""})"},
       std::nullopt,
       "Download failed: the bridge reported success but gave no file path"},
      {{.status = 500, .body = "busy", .content_type = "text/plain"},
       std::nullopt,
       "Error: HTTP 500 - busy"},
      {{.body = "<html>", .content_type = "text/html"},
       std::nullopt,
       "Error parsing response: <html>"},
      {{.status = 502, .body = std::string(600000, 'g'), .content_type = "text/plain"},
       std::nullopt,
       "Error: HTTP 502 - " + std::string(500, 'g') + "... (600000 bytes in all)"},
  };
  for (const auto& c : cases) {
    bridge_.set_answer(c.answer);
    rec_.logs.clear();
    EXPECT_EQ(download_media(sys_, "3EB0C0FFEE", "123456789@s.whatsapp.net", QUICK), c.path)
        << c.answer.body;
    EXPECT_EQ(rec_.logs, std::vector<std::string>{c.log}) << c.answer.body;
  }
  auto seen = bridge_.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].path, "/api/download");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"message_id":"3EB0C0FFEE","chat_jid":"123456789@s.whatsapp.net"})");
}

TEST_F(SendTest, DownloadFromADownBridgeLogsTheRequestError) {
  int port;
  {
    test_support::Bridge gone;
    port = gone.port();
  }
  store_.publish(port);
  EXPECT_EQ(download_media(sys_, "id", "jid", QUICK), std::nullopt);
  ASSERT_EQ(rec_.logs.size(), 1u);
  EXPECT_TRUE(rec_.logs[0].starts_with("Request error: ")) << rec_.logs[0];
}

}  // namespace
}  // namespace bridge
