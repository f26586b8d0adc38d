// The simulated account over HTTP: the QR code as a real decoder reads it, pairing with
// the one-time code, and logout re-arming with a new code.
#include "account.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sys/sys.h"
#include "testing/relay_process.h"

namespace relay_test {
namespace {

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
  EXPECT_EQ(page->body.find("action=\"/pair"), std::string::npos);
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

}  // namespace
}  // namespace relay_test
