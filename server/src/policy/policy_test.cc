#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "policy/confirm.h"
#include "policy/folders.h"
#include "policy/recipients.h"
#include "policy/settings.h"
#include "testing/recorder.h"
#include "testing/temp_dir.h"

namespace policy {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test_support::Recorder;
using test_support::TempDir;

TEST(Settings, NothingSetAllowsEverythingAndSaysNothing) {
  Recorder env = test_support::isolated();
  Settings st = read_settings(env.sys());
  EXPECT_FALSE(st.read_only);
  EXPECT_FALSE(st.confirm_sends);
  EXPECT_FALSE(st.allowed_recipients);
  EXPECT_FALSE(st.send_dirs);
  EXPECT_EQ(st.confirm_timeout_seconds, DEFAULT_CONFIRM_TIMEOUT_SECONDS);
  EXPECT_TRUE(env.logs.empty());
}

TEST(Settings, FlagValues) {
  struct {
    const char* value;
    bool on;
    bool logged;
  } cases[] = {
      {"1", true, false},      {"true", true, false},  {"TRUE", true, false},
      {"Yes", true, false},    {" yes ", true, false}, {"0", false, false},
      {"false", false, false}, {"No", false, false},   {"", false, false},
      {"on", false, true},     {"2", false, true},     {"${user_config.read_only}", false, false},
  };
  for (const auto& c : cases) {
    for (const char* var : {READ_ONLY_VAR, CONFIRM_SENDS_VAR}) {
      Recorder env = test_support::isolated();
      env.env[var] = c.value;
      Settings st = read_settings(env.sys());
      bool got = std::string(var) == READ_ONLY_VAR ? st.read_only : st.confirm_sends;
      EXPECT_EQ(got, c.on) << var << "=" << c.value;
      EXPECT_EQ(env.logs.size(), c.logged ? 1u : 0u) << var << "=" << c.value;
    }
  }
}

TEST(Settings, PlaceholdersCountAsUnset) {
  Recorder env = test_support::isolated();
  env.env[ALLOWED_RECIPIENTS_VAR] = "${user_config.allowed_recipients}";
  env.env[SEND_DIRS_VAR] = "${user_config.send_dirs}";
  env.env[CONFIRM_TIMEOUT_VAR] = "${user_config.confirm_timeout}";
  Settings st = read_settings(env.sys());
  EXPECT_FALSE(st.allowed_recipients);
  EXPECT_FALSE(st.send_dirs);
  EXPECT_TRUE(env.logs.empty());
  // Only the exact placeholder is unset: anything around it makes it a value like any other.
  for (const char* v : {"${user_config.x} ", "x${user_config.x}", "${user_config.}",
                        "${user_config.a}${user_config.b}"}) {
    Recorder e = test_support::isolated();
    e.env[ALLOWED_RECIPIENTS_VAR] = v;
    Settings s2 = read_settings(e.sys());
    ASSERT_TRUE(s2.allowed_recipients) << v;
    EXPECT_FALSE(s2.allowed_recipients->bad.empty()) << v;
  }
}

TEST(Settings, ConfirmTimeout) {
  struct {
    const char* value;
    double seconds;
    bool logged;
  } cases[] = {{"30", 30, false},     {" 5 ", 5, false},   {"1", 1, false},
               {"3600", 3600, false}, {"0", 120, true},    {"3601", 120, true},
               {"-4", 120, true},     {"soon", 120, true}, {"10s", 120, true}};
  for (const auto& c : cases) {
    Recorder env = test_support::isolated();
    env.env[CONFIRM_TIMEOUT_VAR] = c.value;
    Settings st = read_settings(env.sys());
    EXPECT_EQ(st.confirm_timeout_seconds, c.seconds) << c.value;
    EXPECT_EQ(env.logs.size(), c.logged ? 1u : 0u) << c.value;
  }
}

TEST(Settings, EventSendersAreReadAsRecipientsAndABadEntryDeliversNothing) {
  using List = std::optional<std::vector<std::string>>;
  struct {
    const char* value;
    List delivered;
    bool logged;
  } cases[] = {
      {nullptr, std::nullopt, false},
      {"", std::nullopt, false},
      {"${user_config.event_senders}", std::nullopt, false},
      {" 4915123, 777@s.whatsapp.net ", List{{"4915123@s.whatsapp.net", "777@s.whatsapp.net"}},
       false},
      {"4915123, Maya", List{std::vector<std::string>{}}, true},
  };
  for (const auto& c : cases) {
    Recorder env = test_support::isolated();
    if (c.value) env.env[EVENT_SENDERS_VAR] = c.value;
    Settings st = read_settings(env.sys());
    EXPECT_EQ(delivered_senders(st), c.delivered) << (c.value ? c.value : "unset");
    ASSERT_EQ(env.logs.size(), c.logged ? 1u : 0u) << (c.value ? c.value : "unset");
    if (c.logged) {
      EXPECT_NE(env.logs[0].find("WHATSAPP_EVENT_SENDERS holds \"Maya\""), std::string::npos);
    }
  }
}

TEST(Recipients, ParsingKeepsGoodEntriesAndNamesBadOnes) {
  AllowedRecipients r = parse_allowed_recipients(
      " 123456789 , 49151@s.whatsapp.net,,120363-1@g.us, +4915, Alice ,1@2@x");
  EXPECT_EQ(r.allowed, (std::vector<std::string>{"123456789@s.whatsapp.net", "49151@s.whatsapp.net",
                                                 "120363-1@g.us"}));
  EXPECT_EQ(r.bad, (std::vector<std::string>{"+4915", "Alice", "1@2@x"}));
}

TEST(Recipients, MatchingIsExactAfterOneNormalisation) {
  AllowedRecipients list = parse_allowed_recipients("123456789, 555@s.whatsapp.net, 120363@g.us");
  struct {
    const char* recipient;
    bool allowed;
  } cases[] = {
      {"123456789", true},
      {"123456789@s.whatsapp.net", true},
      {"555", true},
      {"555@s.whatsapp.net", true},
      {"120363@g.us", true},
      {"120363", false},  // a group is only its JID
      {"120363@s.whatsapp.net", false},
      {"12345678", false},    // no prefixes
      {"1234567890", false},  // no extensions
      {"23456789", false},    // no substrings
      {"+123456789", false},
      {" 123456789", false},  // blanks are trimmed in the setting only
      {"123456789@S.WHATSAPP.NET", false},
      {"123456789:1@s.whatsapp.net", false},
      {"123456789@g.us", false},
      {"555@g.us", false},
      {"123456789@s.whatsapp.net.evil", false},
      {"999", false},
  };
  for (const auto& c : cases) {
    auto why = recipient_refusal(list, c.recipient, normalise_recipient(c.recipient));
    EXPECT_EQ(!why.has_value(), c.allowed) << c.recipient;
    if (why) {
      EXPECT_EQ(*why, std::string("Not sent: ") + c.recipient +
                          " is not one of the recipients the user allows in "
                          "WHATSAPP_ALLOWED_RECIPIENTS; only the user can change that setting.");
    }
  }
}

TEST(Recipients, ABadOrNegatedEntryRefusesEverySend) {
  for (const char* value : {"!123", "123, !456", "not-a-number", "123, -", "*", "123;456"}) {
    AllowedRecipients list = parse_allowed_recipients(value);
    for (const char* recipient : {"123", "456", "789", "123@s.whatsapp.net"}) {
      auto why = recipient_refusal(list, recipient, normalise_recipient(recipient));
      ASSERT_TRUE(why) << value << " let " << recipient << " through";
      EXPECT_NE(why->find("WHATSAPP_ALLOWED_RECIPIENTS holds \"" + list.bad.front() + "\""),
                std::string::npos)
          << *why;
    }
  }
}

TEST(Recipients, AListOfOnlySeparatorsAllowsNobody) {
  AllowedRecipients list = parse_allowed_recipients(" , ,");
  EXPECT_TRUE(list.allowed.empty());
  EXPECT_TRUE(recipient_refusal(list, "123", normalise_recipient("123")));
}

TEST(Folders, ParsingSkipsEmptyEntriesAndRefusesRelativeOnes) {
  SendDirs d = parse_send_dirs("/a/docs::/b/:docs:./x:", ':');
  EXPECT_EQ(d.dirs, (std::vector<std::string>{"/a/docs", "/b/"}));
  EXPECT_EQ(d.bad, (std::vector<std::string>{"docs", "./x"}));
  SendDirs none = parse_send_dirs(":", ':');
  EXPECT_TRUE(none.dirs.empty());
  EXPECT_TRUE(none.bad.empty());
}

// A temporary tree: allowed/ with a file, allowed-evil/ beside it, outside/ with a file,
// and links in allowed/ that point out of it and into it.
class FoldersOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    for (const char* d : {"allowed/sub", "allowed-evil", "outside"})
      fs::create_directories(root_ / d);
    for (const char* f :
         {"allowed/a.txt", "allowed/sub/b.txt", "allowed-evil/c.txt", "outside/d.txt"}) {
      std::ofstream(root_ / f) << "x";
    }
    fs::create_symlink(root_ / "outside/d.txt", root_ / "allowed/link-out.txt");
    fs::create_symlink(root_ / "allowed/a.txt", root_ / "outside/link-in.txt");
    fs::create_directory_symlink(root_ / "allowed", root_ / "allowed-link");
  }
  std::string p(const char* rel) const { return (root_ / rel).string(); }
  TempDir tmp_;
  fs::path root_;
};

TEST_F(FoldersOnDisk, TheRealPathDecides) {
  SendDirs dirs{.dirs = {p("allowed")}, .bad = {}};
  struct {
    std::string path;
    std::optional<std::string> sent;  // nothing: refused
  } cases[] = {
      {p("allowed/a.txt"), p("allowed/a.txt")},
      {p("allowed/sub/b.txt"), p("allowed/sub/b.txt")},
      {p("allowed/sub/../a.txt"), p("allowed/a.txt")},
      {p("outside/link-in.txt"), p("allowed/a.txt")},  // a link into the folder: its target
      {p("allowed-link/a.txt"), p("allowed/a.txt")},
      {p("allowed/link-out.txt"), std::nullopt},  // a link out of the folder
      {p("allowed/../outside/d.txt"), std::nullopt},
      {p("allowed-evil/c.txt"), std::nullopt},  // a sibling sharing the prefix
      {p("outside/d.txt"), std::nullopt},
      {p("allowed/missing.txt"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = check_send_file(dirs, c.path);
    if (c.sent) {
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(r->real_path, *c.sent) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(),
                "Not sent: " + c.path +
                    " is not inside a folder the user allows in WHATSAPP_SEND_DIRS; only files "
                    "from those folders may be sent.");
    }
  }
}

TEST_F(FoldersOnDisk, FolderEntriesAreResolvedTooAndMissingOnesHoldNothing) {
  const struct {
    const char* name;
    SendDirs dirs;
    std::string path;
    const char* refusal_holds;  // nullptr: allowed
  } cases[] = {
      {"a folder named through a link",
       {.dirs = {p("allowed-link/")}, .bad = {}},
       p("allowed/a.txt"),
       nullptr},
      {"a missing folder beside one that holds the file",
       {.dirs = {p("nowhere"), "/"}, .bad = {}},
       p("outside/d.txt"),
       nullptr},
      {"only a missing folder", {.dirs = {p("nowhere")}, .bad = {}}, p("outside/d.txt"), ""},
      {"a bad entry beside a good one",
       {.dirs = {p("allowed")}, .bad = {"docs"}},
       p("allowed/a.txt"),
       "WHATSAPP_SEND_DIRS holds \"docs\""},
      {"no folders at all", {}, p("allowed/a.txt"), ""},
  };
  for (const auto& c : cases) {
    auto r = check_send_file(c.dirs, c.path);
    if (!c.refusal_holds) {
      EXPECT_TRUE(r.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().find(c.refusal_holds), std::string::npos) << c.name;
  }
}

TEST(Confirm, QuestionsShowWhatWillHappen) {
  const SendIntent msg{.kind = SendIntent::Kind::message,
                       .recipient = "123456789",
                       .chat_name = "Alice",
                       .text = "see you at 8",
                       .file_path = "",
                       .file_size = 0};
  const struct {
    SendIntent intent;
    const char* question;
  } cases[] = {
      {msg,
       "Send this WhatsApp message?\n\nTo: 123456789 (\"Alice\" in your chats)\nMessage:\n"
       "see you at 8"},
      {{.kind = SendIntent::Kind::file,
        .recipient = "120363@g.us",
        .chat_name = std::nullopt,
        .text = "",
        .file_path = "/home/a/docs/report.pdf",
        .file_size = 2048},
       "Send this file on WhatsApp?\n\nTo: 120363@g.us\nFile: report.pdf (2.0 KB), from "
       "/home/a/docs"},
      {{.kind = SendIntent::Kind::audio,
        .recipient = "555",
        .chat_name = "",
        .text = "",
        .file_path = "/m/memo.mp3",
        .file_size = 1},
       "Send this audio file as a WhatsApp voice message?\n\nTo: 555\nAudio file: memo.mp3 "
       "(1 byte), from /m"},
  };
  for (const auto& c : cases) EXPECT_EQ(send_question(c.intent).message, c.question);
  json schema = send_question(msg).requested_schema;
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["required"], json::array({"confirm"}));
  EXPECT_EQ(schema["properties"]["confirm"]["type"], "boolean");
  EXPECT_EQ(schema["properties"]["confirm"]["default"], false);
}

TEST(Confirm, HumanSizes) {
  struct {
    std::uintmax_t bytes;
    const char* text;
  } cases[] = {{0, "0 bytes"},       {1, "1 byte"},
               {1023, "1023 bytes"}, {1024, "1.0 KB"},
               {1536, "1.5 KB"},     {1048575, "1023.9 KB"},
               {1048576, "1.0 MB"},  {std::uintmax_t{5} << 30, "5.0 GB"}};
  for (const auto& c : cases) EXPECT_EQ(human_size(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace policy
