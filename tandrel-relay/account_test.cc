// The simulated account: over HTTP, the QR code as a real decoder reads it, pairing with the
// one-time code, and logout re-arming with a new code; in process, sends that say they were
// delivered to nobody, and refused sends to chats imported from a chat export.
#include "tandrel-relay/account.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "import/zone.h"
#include "sys/sys.h"
#include "tandrel-relay/sending.h"
#include "tandrel-relay/store_db.h"
#include "tandrel-relay/testing/relay_process.h"
#include "testing/scoped_env.h"

namespace relay_test {
namespace {

using test_support::ScopedZone;

namespace fs = std::filesystem;

// What zbarimg reads from the QR code in `png`.
std::string decode_qr(const fs::path& png) {
  sys::Expected<sys::ProcResult> r =
      sys::run_process({"zbarimg", "--quiet", "--raw", png.string()},
                       {.timeout_seconds = 30, .errors = sys::Errors::discarded});
  if (!r) {
    ADD_FAILURE() << r.error();
    return "";
  }
  EXPECT_EQ(r->status, 0) << r->out;
  std::string out = r->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool logged_in(const Relay& r) {
  auto res = client(r).get("/api/status");
  return res && nlohmann::json::parse(res->body, nullptr, false).value("logged_in", false);
}

class AccountTest : public RelayTest {};

TEST_F(AccountTest, QrCodeCarriesTheCodeThePairingPageOffers) {
  launch(false);
  std::string code = offered_code(relay);
  ASSERT_EQ(code.size(), 32u);
  EXPECT_EQ(decode_qr(store / "qr.png"), code);
  EXPECT_FALSE(fs::exists(store / "whatsapp.db"));
}

TEST_F(AccountTest, TheOneTimeCodeLinksOnceAndOnlyItself) {
  launch(false);
  std::string code = offered_code(relay);
  ASSERT_FALSE(code.empty());
  std::string wrong = code;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  auto post = [&](const std::string& c) {
    auto res =
        client(relay, false).post("/pair?code=" + c, "", "application/x-www-form-urlencoded");
    return res ? res->status : -1;
  };
  EXPECT_EQ(post(wrong), 403);
  EXPECT_FALSE(logged_in(relay));
  EXPECT_TRUE(fs::exists(store / "qr.png"));

  EXPECT_EQ(post(code), 303);
  EXPECT_TRUE(logged_in(relay));
  EXPECT_TRUE(fs::exists(store / "whatsapp.db"));
  EXPECT_FALSE(fs::exists(store / "qr.png"));
  EXPECT_EQ(post(code), 403) << "a used code must not work again";

  auto page = client(relay, false).get("/pair");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("data-state=\"linked\""), std::string::npos);
  // No link form any more (the import form stays).
  EXPECT_EQ(page->body.find("action=\"/pair?code="), std::string::npos);
}

TEST_F(AccountTest, TheCodeMayComeAsAFormField) {
  launch(false);
  std::string code = offered_code(relay);
  ASSERT_FALSE(code.empty());
  auto post = [&](const std::string& target, const std::string& body) {
    auto res = client(relay, false).post(target, body, "application/x-www-form-urlencoded");
    return res ? res->status : -1;
  };
  // Two codes are one too many, even when one of them is right.
  EXPECT_EQ(post("/pair?code=" + code, "code=" + code), 403);
  const std::string wrong = (code[0] == '0' ? "1" : "0") + code.substr(1);
  EXPECT_EQ(post("/pair", "code=" + code + "&code=" + wrong), 403);
  EXPECT_EQ(post("/pair", "code=" + wrong), 403);
  EXPECT_FALSE(logged_in(relay));
  EXPECT_EQ(post("/pair", "code=" + code), 303);
  EXPECT_TRUE(logged_in(relay));
}

TEST_F(AccountTest, LogoutReArmsWithANewCode) {
  launch(false);
  std::string first = offered_code(relay);
  ASSERT_TRUE(pair(relay));

  auto res = client(relay).post("/api/logout");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_FALSE(logged_in(relay));
  EXPECT_FALSE(fs::exists(store / "whatsapp.db"));
  ASSERT_TRUE(fs::exists(store / "qr.png"));
  std::string second = decode_qr(store / "qr.png");
  EXPECT_EQ(second, offered_code(relay));
  EXPECT_NE(second, first);

  // The new code links again; logging out while not linked still hands out a fresh code.
  ASSERT_TRUE(pair(relay));
  ASSERT_TRUE(client(relay).post("/api/logout"));
  ASSERT_TRUE(client(relay).post("/api/logout"));
  EXPECT_NE(decode_qr(store / "qr.png"), second);
}

TEST_F(AccountTest, PairingPageIsNeitherCachedNorFramable) {
  launch(false);
  auto res = client(relay, false).get("/pair");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("Cache-Control"), "no-store");
  EXPECT_EQ(res->header("X-Frame-Options"), "DENY");
  EXPECT_NE(res->header("Content-Security-Policy").find("frame-ancestors 'none'"),
            std::string::npos);
  EXPECT_NE(res->body.find("src=\"data:image/png;base64,"), std::string::npos);
}

TEST_F(AccountTest, FollowsTheDeviceStoreAndQrCodeOnDisk) {
  launch(false, {.args = {"--watchdog-interval", "0.1"}});
  ASSERT_TRUE(pair(relay));
  // Removing the device store behind the relay's back unlinks the account and re-arms.
  fs::remove(store / "whatsapp.db");
  EXPECT_TRUE(eventually([&] { return !logged_in(relay) && fs::exists(store / "qr.png"); }));
  std::string code = offered_code(relay);
  // A deleted qr.png is written again with the same code.
  fs::remove(store / "qr.png");
  ASSERT_TRUE(eventually([&] { return fs::exists(store / "qr.png"); }));
  EXPECT_EQ(decode_qr(store / "qr.png"), code);
}

// In process, because a device store that cannot be written is hard to arrange under a
// running bridge: pairing then fails with the engine's message and keeps the code armed,
// so that the same code links once the store can be written again.
TEST(AccountPair, AFailureKeepsTheCodeArmedAndAWrongCodeIsNoFailure) {
  TempDir tmp;
  account::Account a;
  a.store_dir = tmp.path();
  ASSERT_TRUE(account::start(a));
  const std::string code = account::pairing(a).code;
  ASSERT_FALSE(code.empty());

  sys::Expected<account::PairResult> wrong = account::pair(a, code + "0");
  ASSERT_TRUE(wrong) << wrong.error();
  EXPECT_EQ(*wrong, account::PairResult::wrong_code);

  a.store_dir = tmp.path() / "gone";
  sys::Expected<account::PairResult> failed = account::pair(a, code);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "unable to open database file");
  EXPECT_FALSE(account::status(a).logged_in);
  EXPECT_EQ(account::pairing(a).code, code);

  a.store_dir = tmp.path();
  sys::Expected<account::PairResult> linked = account::pair(a, code);
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(*linked, account::PairResult::linked);
  EXPECT_TRUE(account::status(a).logged_in);
  EXPECT_TRUE(fs::exists(account::device_store(tmp.path())));
  EXPECT_FALSE(fs::exists(account::qr_file(tmp.path())));

  // Used up: the same code does not link a second time.
  sys::Expected<account::PairResult> again = account::pair(a, code);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, account::PairResult::wrong_code);
}

// A store with the schema, as the bridge has it once started, and files to send from beside it.
class SimulatedSend : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(store);
    const sys::Expected<void> schema = store_db::ensure_schema(store);
    ASSERT_TRUE(schema) << schema.error();
  }

  std::string make_file(const std::string& name) {
    fs::path p = tmp.path() / "outbox" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << "bytes of " << name;
    return p.string();
  }

  // Messages, chats, and files kept for sending, as one line.
  std::string counts() {
    size_t uploads = 0;
    std::error_code ec;
    if (fs::exists(store / "uploads", ec)) {
      for (auto& e : fs::recursive_directory_iterator(store / "uploads")) {
        uploads += e.is_regular_file() ? 1 : 0;
      }
    }
    return query(store,
                 "SELECT (SELECT count(*) FROM messages) || ' messages, ' || "
                 "(SELECT count(*) FROM chats) || ' chats'")[0] +
           ", " + std::to_string(uploads) + " uploads";
  }

  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store_db::messages_db(store).c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  TempDir tmp;
  fs::path store = tmp.path() / "store";
};

TEST_F(SimulatedSend, EverySuccessSaysNothingWasDelivered) {
  const struct {
    std::string recipient;
    std::string message;
    std::string file;
    std::string what;  // the text between "Simulated account: " and " was stored"
  } cases[] = {
      {"4915112345678", "hi", "", "the message to 4915112345678"},
      {"120363000000000001@g.us", "hi all", "", "the message to 120363000000000001@g.us"},
      {"4915112345678@s.whatsapp.net", "", make_file("holiday.JPG"),
       "the image holiday.JPG for 4915112345678@s.whatsapp.net"},
      {"4915112345678", "the contract", make_file("report.pdf"),
       "the document report.pdf for 4915112345678"},
      {"4915112345678", "", make_file("voice.ogg"), "the audio voice.ogg for 4915112345678"},
      {"123456789012345@lid", "", make_file("clip.mp4"),
       "the video clip.mp4 for 123456789012345@lid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sending::Request r{c.recipient, c.message, c.file};
    if (c.message.empty()) r.message.reset();
    if (c.file.empty()) r.media_path.reset();
    const sending::Outcome o = sending::send(store, true, r);
    ASSERT_TRUE(o.success) << o.message;
    EXPECT_EQ(o.message, "Simulated account: " + c.what +
                             " was stored on this computer only and not delivered (message ID " +
                             o.id + ")");
    EXPECT_TRUE(std::regex_match(o.id, std::regex("3EB0[0-9A-F]{16}"))) << o.id;
    EXPECT_EQ(query(store, "SELECT chat_jid FROM messages WHERE id = '" + o.id + "'"),
              std::vector<std::string>{o.chat_jid});
  }
}

TEST_F(SimulatedSend, ImportedChatsAreRefusedAndNothingIsStoredOrCopied) {
  // As the importer leaves them: a chat row, its history, and the mark.
  exec(
      "INSERT INTO chats VALUES ('4915199999999@s.whatsapp.net', 'Mara', "
      "'2024-05-01 10:00:00.000000+02:00');"
      "INSERT INTO chats VALUES ('120363999999999999@g.us', 'Trip', "
      "'2024-05-01 11:00:00.000000+02:00');"
      "INSERT INTO messages VALUES ('I1', '4915199999999@s.whatsapp.net', '4915199999999', "
      "'see you in Lisbon', '2024-05-01 10:00:00.000000+02:00', 0, NULL, NULL);"
      "INSERT INTO chats VALUES ('imported-0a1b2c3d4e5f6a7b8c9d@g.us', 'Climbing', "
      "'2024-05-01 12:00:00.000000+02:00');"
      "INSERT INTO imported_chats VALUES ('4915199999999@s.whatsapp.net'), "
      "('120363999999999999@g.us'), ('imported-0a1b2c3d4e5f6a7b8c9d@g.us')");
  const std::string photo = make_file("photo.jpg");
  const std::string before = counts();
  const struct {
    std::string recipient;
    bool with_file;
    bool linked;
  } cases[] = {
      {"4915199999999", false, true},
      {"4915199999999@s.whatsapp.net", true, true},
      {"120363999999999999@g.us", true, true},
      // A group the import named: its JID is not made of digits, yet it is this group's.
      {"imported-0a1b2c3d4e5f6a7b8c9d@g.us", false, true},
      // The importer's made-up identity of someone the export names without a number: no
      // row needed, and not merely an invalid recipient.
      {"anna.3f9a0c12be44@imported.invalid", false, true},
      {"anna.3f9a0c12be44@imported.invalid", true, true},
      {"Anna.3F9A0C12BE44@Imported.Invalid", false, true},
      // Not linked either: the lasting reason is the one that helps.
      {"4915199999999", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recipient + (c.with_file ? " with a file" : "") +
                 (c.linked ? "" : ", not linked"));
    sending::Request r{c.recipient, "Porto it is!", std::nullopt};
    if (c.with_file) r.media_path = photo;
    const sending::Outcome o = sending::send(store, c.linked, r);
    EXPECT_FALSE(o.success);
    EXPECT_EQ(o.message, "Cannot send to " + c.recipient +
                             ": this chat was imported from a chat export, and this bridge "
                             "cannot deliver to it");
    EXPECT_TRUE(o.id.empty());
    EXPECT_EQ(counts(), before);
  }
  // Only those chats: another one in the same store takes the file.
  const sending::Outcome o = sending::send(store, true, {"4915112345678", std::nullopt, photo});
  EXPECT_TRUE(o.success) << o.message;
  EXPECT_EQ(counts(), "2 messages, 4 chats, 1 uploads");
}

TEST_F(SimulatedSend, AStoreThatCannotBeReadRefusesTheSend) {
  std::ofstream(store_db::messages_db(store), std::ios::trunc) << std::string(4096, 'x');
  const sending::Outcome o =
      sending::send(store, true, {"4915112345678", "hi", make_file("a.jpg")});
  EXPECT_FALSE(o.success);
  EXPECT_EQ(o.message, "Cannot read the store: file is not a database");
  EXPECT_FALSE(fs::exists(store / "uploads"));
}

TEST_F(SimulatedSend, TheSentMessageIsStampedWithTheLocalTimeAndItsOffset) {
  ScopedZone zone("America/St_Johns");
  const std::time_t before = std::time(nullptr);
  const sending::Outcome o = sending::send(store, true, {"4915112345678", "hi", std::nullopt});
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(o.success) << o.message;
  const std::vector<std::string> row =
      query(store,
            "SELECT m.timestamp, c.last_message_time FROM messages m JOIN chats c ON c.jid = "
            "m.chat_jid WHERE m.id = '" +
                o.id + "'");
  ASSERT_EQ(row.size(), 1u);
  const std::string stamp = row[0].substr(0, row[0].find('|'));
  EXPECT_EQ(row[0], stamp + "|" + stamp);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      stamp, m, std::regex(R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\.\d{6}([+-]\d{2}:\d{2}))")))
      << stamp;
  std::tm local{};
  localtime_r(&before, &local);
  EXPECT_EQ(m[2].str(), zone::offset_text(static_cast<int>(local.tm_gmtoff)));
  // The moment it names: the wall clock less its offset.
  std::tm wall{};
  ASSERT_TRUE(strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &wall));
  const std::int64_t instant = timegm(&wall) - local.tm_gmtoff;
  EXPECT_GE(instant, before);
  EXPECT_LE(instant, after);
}

}  // namespace
}  // namespace relay_test
