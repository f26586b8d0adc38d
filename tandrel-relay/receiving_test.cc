// A message arriving on the simulated account: what is stored and what is refused, through
// the function, the "receive" command and the pairing page's form on the real bridge.
#include "tandrel-relay/receiving.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>
#include <string>
#include <vector>

#include "sys/sys.h"
#include "tandrel-relay/account.h"
#include "tandrel-relay/store_db.h"
#include "tandrel-relay/testing/relay_process.h"

namespace {

namespace fs = std::filesystem;
using relay_test::query;
using relay_test::status_of;

const std::string CONTACT = "4915123456789";
const std::string CONTACT_JID = CONTACT + "@s.whatsapp.net";

class Receive : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_db::ensure_schema(store_)); }
  test_support::TempDir tmp_;
  fs::path store_ = tmp_.path();
};

TEST_F(Receive, StoresTheTextAsTheContactsWithTheChatMovingForward) {
  // A chat the contact already has, with a name the bridge learnt before and an older time.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store_db::messages_db(store_).c_str(), &db), SQLITE_OK);
  const std::string insert = "INSERT INTO chats (jid, name, last_message_time) VALUES ('" +
                             CONTACT_JID + "', 'Anna', '2024-01-01 10:00:00.000000+00:00')";
  EXPECT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  const receiving::Outcome o = receiving::receive(store_, true, CONTACT, "Are you home?");
  ASSERT_TRUE(o.success) << o.message;
  EXPECT_EQ(o.chat_jid, CONTACT_JID);
  EXPECT_TRUE(std::regex_match(o.id, std::regex("3EB0[0-9A-F]{16}"))) << o.id;
  EXPECT_NE(o.message.find(o.id), std::string::npos) << o.message;

  EXPECT_EQ(
      query(store_,
            "SELECT id, chat_jid, sender, content, is_from_me, media_type IS NULL, "
            "filename IS NULL FROM messages"),
      std::vector<std::string>{o.id + "|" + CONTACT_JID + "|" + CONTACT + "|Are you home?|0|1|1"});
  EXPECT_EQ(query(store_,
                  "SELECT c.name, c.last_message_time = m.timestamp FROM chats c "
                  "JOIN messages m ON m.chat_jid = c.jid"),
            std::vector<std::string>{"Anna|1"});

  // A lid JID is a contact too; its sender is the lid's number. Each message gets its own ID.
  const receiving::Outcome lid = receiving::receive(store_, true, "12345678901234@lid", "hi");
  ASSERT_TRUE(lid.success) << lid.message;
  EXPECT_NE(lid.id, o.id);
  EXPECT_EQ(query(store_, "SELECT sender, chat_jid FROM messages WHERE id = '" + lid.id + "'"),
            std::vector<std::string>{"12345678901234|12345678901234@lid"});
  // The longest text allowed, exactly.
  EXPECT_TRUE(
      receiving::receive(store_, true, CONTACT_JID, std::string(receiving::MAX_TEXT_BYTES, 'x'))
          .success);
}

TEST_F(Receive, RefusalsSayWhyAndStoreNothing) {
  using R = receiving::Refusal;
  const struct {
    const char* name;
    std::string from, text;
    bool linked;
    R refusal;
    std::string says;
  } cases[] = {
      {"no contact", "", "hi", true, R::input, "Give the contact"},
      {"a name", "Anna", "hi", true, R::input, "Invalid contact \"Anna\""},
      {"a plus sign", "+" + CONTACT, "hi", true, R::input, "Invalid contact"},
      {"too few digits", "1234", "hi", true, R::input, "Invalid contact"},
      {"another server", CONTACT + "@example.com", "hi", true, R::input, "Invalid contact"},
      {"an imported identity", "anna@imported.invalid", "hi", true, R::input, "Invalid contact"},
      {"a group", "120363012345678901@g.us", "hi", true, R::input, "Cannot receive from the group"},
      {"an empty text", CONTACT, "", true, R::input, "text is empty"},
      {"a text one byte too long", CONTACT, std::string(receiving::MAX_TEXT_BYTES + 1, 'x'), true,
       R::input, "too long: 4097 bytes, at most 4096"},
      {"an unlinked account", CONTACT, "hi", false, R::not_linked, "Not logged in"},
  };
  for (const auto& c : cases) {
    const receiving::Outcome o = receiving::receive(store_, c.linked, c.from, c.text);
    EXPECT_FALSE(o.success) << c.name;
    EXPECT_EQ(o.refusal, c.refusal) << c.name;
    EXPECT_NE(o.message.find(c.says), std::string::npos) << c.name << ": " << o.message;
  }
  EXPECT_EQ(query(store_, "SELECT count(*) FROM messages"), std::vector<std::string>{"0"});
  EXPECT_EQ(query(store_, "SELECT count(*) FROM chats"), std::vector<std::string>{"0"});
}

// ---- The command, as a person runs it --------------------------------------------------

sys::ProcResult run_receive(const fs::path& store, std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/env", "WHATSAPP_DB_DIR=" + store.string(),
                                   TANDREL_LINK_PATH, "receive"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = sys::run_process(argv, {.timeout_seconds = 30});
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : sys::ProcResult{};
}

TEST(ReceiveCommand, StoresWhileLinkedAndRefusesClearly) {
  test_support::TempDir tmp;
  const fs::path store = tmp.path() / "store";
  fs::create_directories(store);

  // Not linked: refused, and no store is made.
  auto unlinked = run_receive(store, {"--from", CONTACT, "--text", "hi"});
  EXPECT_EQ(unlinked.status, 1);
  EXPECT_NE(unlinked.err.find("tandrel-link receive: Not logged in"), std::string::npos)
      << unlinked.err;
  EXPECT_FALSE(fs::exists(store_db::messages_db(store)));

  // Linked (the device store exists) and never served: the command gives it its tables.
  ASSERT_TRUE(account::write_device_store(store));
  auto stored = run_receive(store, {"--from=" + CONTACT_JID, "--text", "Dinner at 8?"});
  ASSERT_EQ(stored.status, 0) << stored.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(stored.out, m, std::regex("(3EB0[0-9A-F]{16}) (\\S+)\n")))
      << stored.out;
  EXPECT_EQ(m[2], CONTACT_JID);
  EXPECT_EQ(query(store, "SELECT id, content, is_from_me FROM messages"),
            std::vector<std::string>{m[1].str() + "|Dinner at 8?|0"});

  auto refused = run_receive(store, {"--from", "120363012345678901@g.us", "--text", "hi"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("tandrel-link receive: Cannot receive from the group"),
            std::string::npos)
      << refused.err;
  for (const auto& usage :
       std::vector<std::vector<std::string>>{{},
                                             {"--from", CONTACT},
                                             {"--text", "hi"},
                                             {"--from", CONTACT, "--text"},
                                             {"--from", CONTACT, "--from", CONTACT, "--text", "hi"},
                                             {"--from", CONTACT, "--text", "hi", "extra"}}) {
    auto r = run_receive(store, usage);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("tandrel-link receive: "), std::string::npos) << r.err;
  }
  EXPECT_EQ(query(store, "SELECT count(*) FROM messages"), std::vector<std::string>{"1"});
}

// ---- The pairing page's form, on the real bridge ---------------------------------------

class ReceiveRouteTest : public relay_test::RelayTest {
 protected:
  std::string page_token() { return relay_test::page_token(relay); }

  // A form POST of `body`; `extra` adds header lines, and replaces the Host or type line
  // it names.
  std::string post(const std::string& body, const std::string& extra = "") {
    std::string h = "POST /pair/receive HTTP/1.1\r\n";
    auto has = [&](const char* name) { return extra.find(name) != std::string::npos; };
    if (!has("Host:")) h += "Host: 127.0.0.1:" + std::to_string(relay.port) + "\r\n";
    if (!has("Content-Type:")) h += "Content-Type: application/x-www-form-urlencoded\r\n";
    h += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return relay_test::raw_exchange(relay.port, h + extra + "\r\n" + body);
  }

  std::string messages() { return query(store, "SELECT count(*) FROM messages")[0]; }
};

TEST_F(ReceiveRouteTest, TheLinkedPageCarriesTheFormAndItStores) {
  launch(true);
  auto page = relay_test::client(relay, false).get("/pair");
  ASSERT_TRUE(page);
  const size_t form =
      page->body.find("<form id=\"receive-form\" method=\"post\" action=\"/pair/receive\">");
  ASSERT_NE(form, std::string::npos) << page->body;
  const std::string token = page_token();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_NE(page->body.find("name=\"from\"", form), std::string::npos);
  EXPECT_NE(page->body.find("name=\"text\"", form), std::string::npos);

  const std::string before = messages();
  const std::string answer =
      post("token=" + token + "&from=" + CONTACT + "&text=See+you+%26+bye",
           "Origin: http://127.0.0.1:" + std::to_string(relay.port) + "\r\n");
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_NE(answer.find("data-state=\"received\""), std::string::npos) << answer;
  EXPECT_EQ(query(store,
                  "SELECT sender, content, is_from_me FROM messages ORDER BY rowid DESC "
                  "LIMIT 1"),
            std::vector<std::string>{CONTACT + "|See you & bye|0"});
  EXPECT_EQ(std::stoi(messages()), std::stoi(before) + 1);
}

TEST_F(ReceiveRouteTest, RefusalsStoreNothing) {
  launch(true);
  const std::string token = page_token();
  ASSERT_FALSE(token.empty());
  const std::string port = std::to_string(relay.port);
  const std::string good = "token=" + token + "&from=" + CONTACT + "&text=hi";
  const struct {
    const char* name;
    std::string answer;
    int status;
  } cases[] = {
      {"foreign Host", post(good, "Host: attacker.example:" + port + "\r\n"), 403},
      {"foreign Origin", post(good, "Origin: http://attacker.example\r\n"), 403},
      {"opaque Origin", post(good, "Origin: null\r\n"), 403},
      {"no token", post("from=" + CONTACT + "&text=hi"), 403},
      {"a wrong token", post("token=" + std::string(64, '0') + "&from=" + CONTACT + "&text=hi"),
       403},
      {"the API token for the page's",
       post("token=" + relay.token + "&from=" + CONTACT + "&text=hi"), 403},
      {"two tokens", post(good + "&token=" + token), 403},
      {"JSON", post(good, "Content-Type: application/json\r\n"), 415},
      {"text/plain", post(good, "Content-Type: text/plain\r\n"), 415},
      {"no content type", post(good, "Content-Type:\r\n"), 415},
      {"over the body limit", post(good + "&pad=" + std::string(16 * 1024, 'x')), 413},
      {"two contacts", post(good + "&from=" + CONTACT), 400},
      {"not a contact", post("token=" + token + "&from=Anna&text=hi"), 400},
      {"an empty text", post("token=" + token + "&from=" + CONTACT + "&text="), 400},
      {"a GET",
       relay_test::raw_exchange(
           relay.port, "GET /pair/receive HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n"),
       405},
  };
  const std::string before = messages();
  for (const auto& c : cases) {
    EXPECT_EQ(status_of(c.answer), c.status) << c.name << "\n" << c.answer.substr(0, 400);
  }
  EXPECT_EQ(messages(), before);
}

TEST_F(ReceiveRouteTest, AnUnlinkedAccountShowsNoFormAndReceivesNothing) {
  launch(false);
  auto page = relay_test::client(relay, false).get("/pair");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body.find("id=\"receive-form\""), std::string::npos);
  const std::string answer = post("token=" + page_token() + "&from=" + CONTACT + "&text=hi");
  EXPECT_EQ(status_of(answer), 409) << answer;
  EXPECT_NE(answer.find("Not logged in"), std::string::npos) << answer;
  EXPECT_EQ(messages(), "0");
}

}  // namespace
