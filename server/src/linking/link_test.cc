/*
 * Tests the link operations against a fake HTTP bridge on loopback, a temporary store directory
 * and a recording Sys, with the service backend replaced by lambdas over a Rig's own fields. Each
 * test sets what the bridge answers, whether the service counts as loaded and whether qr.png
 * exists. Results are often compared as exact dump() strings, which pins key order and texts.
 * Sleeps are recorded, and on_sleep hooks change the bridge or the files at a chosen sleep, so
 * waits that succeed part-way are tested by counting sleeps.
 */
#include "linking/link.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ossvc/select.h"
#include "testing/error_of.h"
#include "testing/fake_bridge.h"
#include "testing/recorder.h"

namespace {

namespace fs = std::filesystem;
using linking::json;
using test_support::Answer;

// A loopback bridge, a store directory publishing it, and a Sys whose clock and sleeps are
// recorded and whose WHATSAPP_DB_DIR names that store.
struct Rig {
  test_support::StoreDir store;
  test_support::Bridge bridge;
  test_support::Recorder rec;
  // Declared after rec because members initialise in declaration order and s is taken from
  // rec.sys().
  sys::Sys s = rec.sys();
  // reloads counts calls of reload_service, and loaded is what service_loaded answers. A non-empty
  // reload_error makes reload_service throw that text after counting.
  int reloads = 0;
  bool loaded = false;
  std::string reload_error;
  ossvc::Backend backend;

  // The bridge starts with its answer and its port is published in the store, so requests from s
  // reach it. get_env is wrapped so only WHATSAPP_DB_DIR is overridden and every other name goes
  // to the recorder's lookup.
  explicit Rig(Answer answer = {}) : bridge(std::move(answer)) {
    store.publish(bridge.port());
    std::string dir = store.path();
    auto real_env = s.get_env;
    // dir and the previous get_env are captured by value, so the replacement calls the earlier
    // lookup rather than itself.
    s.get_env = [dir, real_env](const std::string& n) -> std::optional<std::string> {
      if (n == "WHATSAPP_DB_DIR") return dir;
      return real_env(n);
    };
    backend.LABEL = "tandrel-bridge";
    backend.MANAGER = "systemd";
    // These lambdas capture this, so setting loaded or reload_error on the Rig after construction
    // changes what the backend reports.
    backend.service_loaded = [this](const sys::Sys&) { return loaded; };
    backend.reload_service = [this](const sys::Sys&) {
      ++reloads;
      if (!reload_error.empty()) throw std::runtime_error(reload_error);
    };
  }
  // Points runtime.json at a port where nothing listens any more.
  void take_bridge_down() {
    // The temporary bridge yields a port and closes at the end of the block. Publishing that port
    // leaves later requests with nothing to connect to.
    int dead_port;
    {
      test_support::Bridge gone;
      dead_port = gone.port();
    }
    store.publish(dead_port);
  }
  // The same path pair_whatsapp and pairing_state build from WHATSAPP_DB_DIR.
  fs::path qr() const { return fs::path(store.path()) / "qr.png"; }
};

// A 200 answer with the given body; the tests vary the body to drive each branch.
Answer status(const std::string& body) { return Answer{.status = 200, .body = body}; }

TEST(Probe, ReadsFlagsAsTruthValuesAndCallsAnythingElseUnreachable) {
  // Example: {"connected":1,"logged_in":"yes"} reads both flags as true and
  // {"connected":0,"logged_in":""} both as false. An array or a body that is not JSON is
  // unreachable with every flag false.
  struct Case {
    std::string body;
    bool reachable, connected, logged_in;
  } cases[] = {
      {R"({"connected":true,"logged_in":true})", true, true, true},
      {R"({"connected":1,"logged_in":"yes"})", true, true, true},
      {R"({"connected":0,"logged_in":""})", true, false, false},
      {R"({"connected":null})", true, false, false},
      {R"([true])", false, false, false},
      {"not json", false, false, false},
  };
  for (const auto& c : cases) {
    Rig rig(status(c.body));
    linking::Probe p = linking::_probe_bridge(rig.s);
    EXPECT_EQ(p.reachable, c.reachable) << c.body;
    EXPECT_EQ(p.connected, c.connected) << c.body;
    EXPECT_EQ(p.logged_in, c.logged_in) << c.body;
  }
  // A dead port shows that a connection failure gives the same all-false probe.
  Rig down;
  down.take_bridge_down();
  EXPECT_FALSE(linking::_probe_bridge(down.s).reachable);
}

TEST(Pair, AlreadyLinkedReadsNoFile) {
  Rig rig(status(R"({"connected":true,"logged_in":true})"));
  // A stale qr.png exists, so the "already linked" error with no sleep shows that the status check
  // comes first and the file is never read.
  std::ofstream(rig.qr()) << "stale";
  auto r = linking::pair_whatsapp(rig.s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "WhatsApp is already linked and connected. Nothing to do.");
  EXPECT_TRUE(rig.rec.sleeps.empty());
}

TEST(Pair, TheSimulatedAccountSaysSoAndWhereItIsLinked) {
  // simulated true with logged_in true selects the simulated form of the already-linked text.
  Rig linked(status(R"({"connected":true,"logged_in":true,"simulated":true})"));
  auto r = linking::pair_whatsapp(linked.s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The simulated account is already linked and connected. Nothing to do.");

  // pair_url is on loopback and under 100 characters, so the note names it rather than bridge.log.
  Rig waiting(
      status(R"({"logged_in":false,"simulated":true,"pair_url":"http://127.0.0.1:4711/pair"})"));
  std::ofstream(waiting.qr(), std::ios::binary) << "png";
  r = linking::pair_whatsapp(waiting.s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->png, "png");
  EXPECT_EQ(r->note,
            "This is a simulated account: no phone can scan its QR code. To link it, open "
            "http://127.0.0.1:4711/pair in a browser on this computer and press \"Link this "
            "computer\".");

  // A real bridge's code comes alone.
  Rig real(status(R"({"logged_in":false})"));
  std::ofstream(real.qr(), std::ios::binary) << "png";
  r = linking::pair_whatsapp(real.s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->note, "");
}

TEST(Pair, WaitsThirtySecondsForAQrCodeThatNeverComes) {
  Rig rig;
  // With the bridge down, status_body gives nothing, and the wait still runs every attempt because
  // no file ever appears.
  rig.take_bridge_down();
  std::vector<int> progress;
  linking::Waiting w;
  w.progress = [&](int attempt, int attempts) {
    EXPECT_EQ(attempts, 30);
    progress.push_back(attempt);
  };
  auto r = linking::pair_whatsapp(rig.s, w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "No QR code is available yet \u2014 the bridge may still be starting. Wait a few "
            "seconds and run pair_whatsapp again.");
  // Exactly 30 one-second sleeps, and progress received one call per attempt with 30 as the total.
  EXPECT_EQ(rig.rec.sleeps, std::vector<double>(30, 1.0));
  EXPECT_EQ(progress.size(), 30u);
}

TEST(Pair, QrCodeAppearingDuringTheWaitIsReturnedAtTheNextAttempt) {
  Rig rig(status(R"({"connected":false,"logged_in":false})"));
  const std::string png("\x89PNG\r\n\x1a\n-fake-image", 19);
  // on_sleep gets the running count of sleeps. Writing the file at the fifth lets attempt 6 find
  // it before sleeping again, hence five sleeps.
  rig.rec.on_sleep = [&](size_t n) {
    if (n == 5) std::ofstream(rig.qr(), std::ios::binary) << png;
  };
  auto r = linking::pair_whatsapp(rig.s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->png, png);
  EXPECT_EQ(rig.rec.sleeps.size(), 5u);
}

TEST(Pair, UnreadableQrCodeIsAnErrorNotAText) {
  Rig rig(status(R"({"logged_in":false})"));
  // The directory passes the existence check but fails the read, which pair_whatsapp throws. The
  // expected text also shows the capital first letter.
  fs::create_directory(rig.qr());  // exists, but cannot be read as a file
  EXPECT_EQ(test_support::error_of([&] { (void)linking::pair_whatsapp(rig.s); }),
            "Cannot read " + rig.qr().string() + ": Is a directory");
}

TEST(Pair, CancelledWaitStopsEarly) {
  Rig rig;
  rig.take_bridge_down();
  linking::Waiting w;
  // Cancellation is checked at the start of each attempt: attempts 1 to 3 each sleep once, and
  // attempt 4 sees three sleeps and stops before a fourth.
  w.cancelled = [&] { return rig.rec.sleeps.size() >= 3; };
  (void)linking::pair_whatsapp(rig.s, w);
  EXPECT_EQ(rig.rec.sleeps.size(), 3u);
}

TEST(Status, AdviceForEachState) {
  // Expected strings are exact dumps of ordered JSON, so they fix key order as well as values.
  // Example "array body": [1,2] makes the bridge reachable for whatsapp_status though not for a
  // probe, the flags stay false and the reachable branch gives the re-pairing text.
  struct Case {
    const char* name;
    std::optional<std::string> body;  // nothing: bridge down
    bool loaded;
    bool store_present;
    const char* expected;
    // Defaults to "systemd"; only the plain-process case overrides it, which reaches that branch
    // because the bridge is down and nothing is loaded.
    const char* manager = "systemd";
  } cases[] = {
      {"linked", R"({"connected":true,"logged_in":true})", true, true,
       R"({"store_present":true,"service_manager":"systemd","service_loaded":true,"bridge_reachable":true,"connected":true,"logged_in":true,"needs_pairing":false,"advice":"WhatsApp is linked and ready."})"},
      {"not linked", R"({"connected":true,"logged_in":false})", true, false,
       R"({"store_present":false,"service_manager":"systemd","service_loaded":true,"bridge_reachable":true,"connected":true,"logged_in":false,"needs_pairing":true,"advice":"WhatsApp needs re-pairing — run pair_whatsapp and scan the QR."})"},
      {"array body", R"([1,2])", false, false,
       R"({"store_present":false,"service_manager":"systemd","service_loaded":false,"bridge_reachable":true,"connected":false,"logged_in":false,"needs_pairing":true,"advice":"WhatsApp needs re-pairing — run pair_whatsapp and scan the QR."})"},
      {"wedged", std::nullopt, true, true,
       R"({"store_present":true,"service_manager":"systemd","service_loaded":true,"bridge_reachable":false,"connected":false,"logged_in":false,"needs_pairing":true,"advice":"Bridge service is loaded but not responding — it may be wedged. Run restart_bridge, then whatsapp_status."})"},
      {"starting", std::nullopt, false, false,
       R"({"store_present":false,"service_manager":"systemd","service_loaded":false,"bridge_reachable":false,"connected":false,"logged_in":false,"needs_pairing":true,"advice":"Bridge is starting or re-arming a QR — wait a few seconds, then run pair_whatsapp."})"},
      {"the simulated account, linked", R"({"connected":true,"logged_in":true,"simulated":true})",
       true, true,
       R"({"store_present":true,"service_manager":"systemd","service_loaded":true,"bridge_reachable":true,"connected":true,"logged_in":true,"needs_pairing":false,"advice":"The simulated account is linked and ready. Nothing sent from it is delivered; chats imported from exports can be read but not written to."})"},
      {"the simulated account, not linked",
       R"({"logged_in":false,"simulated":true,"pair_url":"http://127.0.0.1:4711/pair"})", true,
       false,
       R"({"store_present":false,"service_manager":"systemd","service_loaded":true,"bridge_reachable":true,"connected":false,"logged_in":false,"needs_pairing":true,"advice":"The simulated account is not linked. This is a simulated account: no phone can scan its QR code. To link it, open http://127.0.0.1:4711/pair in a browser on this computer and press \"Link this computer\"."})"},
      {"a pairing page elsewhere than this computer is not shown",
       R"({"logged_in":false,"simulated":true,"pair_url":"http://evil.example/pair"})", true, false,
       R"({"store_present":false,"service_manager":"systemd","service_loaded":true,"bridge_reachable":true,"connected":false,"logged_in":false,"needs_pairing":true,"advice":"The simulated account is not linked. This is a simulated account: no phone can scan its QR code. To link it, open the bridge's pairing page (its address is in bridge.log) in a browser on this computer and press \"Link this computer\"."})"},
      {"a plain process that is not running", std::nullopt, false, true,
       R"({"store_present":true,"service_manager":"process","service_loaded":false,"bridge_reachable":false,"connected":false,"logged_in":false,"needs_pairing":true,"advice":"The bridge runs as a plain process here (the user's systemd instance does not answer) and is not running — run restart_bridge to start it; if it does not answer then, read bridge.log in the application data directory."})",
       "process"},
  };
  for (const auto& c : cases) {
    // Bridge-down cases still start a bridge answering "{}" and then point the store at a dead
    // port, so that bridge is never reached.
    Rig rig(status(c.body.value_or("{}")));
    if (!c.body) rig.take_bridge_down();
    rig.loaded = c.loaded;
    rig.backend.MANAGER = c.manager;
    // whatsapp.db only needs to exist for store_present; its content is empty.
    if (c.store_present) std::ofstream(fs::path(rig.store.path()) / "whatsapp.db") << "";
    EXPECT_EQ(linking::whatsapp_status(rig.s, rig.backend).dump(), c.expected) << c.name;
  }
}

TEST(Unpair, OutcomesAsTexts) {
  Rig ok(Answer{.status = 200, .body = "{}"});
  EXPECT_EQ(linking::unpair_whatsapp(ok.s), "Unlinked. Run pair_whatsapp to link a device again.");
  // The recorded request pins the method, the path as the bridge receives it and an empty body.
  auto reqs = ok.bridge.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/logout");
  EXPECT_EQ(reqs[0].body, "");

  // A 500 with a plain-text body shows the body passed through quoted_body into the failure text.
  Rig refused(Answer{.status = 500, .body = "not linked", .content_type = "text/plain"});
  EXPECT_EQ(linking::unpair_whatsapp(refused.s), "Logout failed: not linked");

  Rig down;
  down.take_bridge_down();
  std::string text = linking::unpair_whatsapp(down.s);
  // Only the prefix is fixed, since the transport error text comes from the request layer. The
  // size check makes sure some error text follows it.
  EXPECT_EQ(text.rfind("Bridge not reachable: ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("Bridge not reachable: ").size());
}

TEST(Restart, HealthyBridgeIsLeftAloneUnlessForced) {
  Rig rig(status(R"({"connected":true,"logged_in":true})"));
  rig.loaded = true;
  // Reachable and not forced, the "none" answer echoes the probe and loaded state, and reload is
  // never called.
  EXPECT_EQ(
      linking::restart_bridge(rig.s, rig.backend, false).dump(),
      R"({"action":"none","healthy":true,"service_loaded":true,"reachable":true,"connected":true,"logged_in":true,"advice":"Bridge is responsive — no restart needed. Pass force=true to bounce it anyway."})");
  EXPECT_EQ(rig.reloads, 0);

  // The same Rig forced: one reload and one sleep, and the first probe after it already answers,
  // so recovered is true with before and after equal.
  json forced = linking::restart_bridge(rig.s, rig.backend, true);
  EXPECT_EQ(rig.reloads, 1);
  EXPECT_EQ(
      forced.dump(),
      R"({"action":"restarted","service_loaded":true,"recovered":true,"before":{"reachable":true,"connected":true,"logged_in":true},"after":{"reachable":true,"connected":true,"logged_in":true},"advice":"Bridge restarted and is responding again."})");
  EXPECT_EQ(rig.rec.sleeps, std::vector<double>{1.0});  // the sleep comes before each probe
}

TEST(Restart, UnreachableBridgeIsRestartedAndWaitedFor) {
  Rig rig(status("[]"));  // answers, but not with an object: unreachable for a probe
  std::vector<int> progress;
  linking::Waiting w;
  w.progress = [&](int attempt, int) { progress.push_back(attempt); };
  // "[]" never becomes an object, so no probe succeeds and the restart reports not recovered.
  json r = linking::restart_bridge(rig.s, rig.backend, false, w);
  EXPECT_EQ(rig.reloads, 1);
  EXPECT_EQ(r["action"], "restarted");
  EXPECT_EQ(r["recovered"], false);
  EXPECT_EQ(r["advice"],
            "Restarted the service but it is not answering yet — wait a few seconds and run "
            "whatsapp_status; reinstall if it persists.");
  // All 15 attempts run, each sleeping one second before its probe.
  EXPECT_EQ(rig.rec.sleeps, std::vector<double>(15, 1.0));
  EXPECT_EQ(progress.size(), 15u);

  Rig recovering(status("[]"));
  // The answer becomes an object at the third sleep, so the probe after it succeeds and the loop
  // stops with three sleeps recorded.
  recovering.rec.on_sleep = [&](size_t n) {
    if (n == 3) recovering.bridge.set_answer(status(R"({"connected":true,"logged_in":false})"));
  };
  json ok = linking::restart_bridge(recovering.s, recovering.backend, false);
  EXPECT_EQ(ok["recovered"], true);
  EXPECT_EQ(ok["after"].dump(), R"({"reachable":true,"connected":true,"logged_in":false})");
  EXPECT_EQ(recovering.rec.sleeps.size(), 3u);
}

TEST(Restart, FailedReloadIsReported) {
  // The Windows backend has paths but no service support: its refusal is the answer.
  Rig rig;
  rig.take_bridge_down();
  // The failed reload returns before any wait, so no sleep is recorded, and service_loaded is
  // asked of that backend after the failure.
  EXPECT_EQ(
      linking::restart_bridge(rig.s, ossvc::windows_backend(), false).dump(),
      R"({"action":"restart_failed","error":"Windows service install not implemented yet","service_loaded":false,"advice":"Could not restart the service — the extension may need reinstalling."})");
  EXPECT_TRUE(rig.rec.sleeps.empty());

  // A healthy bridge forced to restart still reports the reload's exception text. service_loaded
  // comes from the Rig's loaded flag, read after the failure.
  Rig forced(status(R"({"connected":true,"logged_in":true})"));
  forced.loaded = true;
  forced.reload_error = "cannot run systemctl: No such file or directory";
  json r = linking::restart_bridge(forced.s, forced.backend, true);
  EXPECT_EQ(r["action"], "restart_failed");
  EXPECT_EQ(r["error"], "cannot run systemctl: No such file or directory");
  EXPECT_EQ(r["service_loaded"], true);
}

}  // namespace

// The pairing view's state: each state from one status request and qr.png, never a sleep, so
// the view's own poll interval is the only pace.
TEST(PairingState, EachStateFromOneStatusRequestAndTheCurrentCode) {
  const std::string png("\x89PNG\r\n\x1a\n-code-", 14);
  struct Case {
    // Example "linked" with a file present: the body is logged in, so the state returns before
    // qr.png is read and qr_png stays null. "waiting with a code" holds the file's Base64. The
    // bridge-down cases carry the advice whatsapp_status would give, with simulated false and
    // pair_url null.
    const char* name;
    std::optional<std::string> body;  // nothing: bridge down
    bool loaded;
    bool qr;
    const char* expected;
  } cases[] = {
      {"linked", R"({"connected":true,"logged_in":true})", true, true,
       R"({"state":"linked","qr_png":null,"number":null,"advice":null,"simulated":false,"pair_url":null,"poll_seconds":2.0,"wait_seconds":30.0})"},
      {"linked with a number", R"({"logged_in":true,"number":"4915123456789"})", true, false,
       R"({"state":"linked","qr_png":null,"number":"4915123456789","advice":null,"simulated":false,"pair_url":null,"poll_seconds":2.0,"wait_seconds":30.0})"},
      {"waiting with a code", R"({"connected":true,"logged_in":false})", true, true,
       R"({"state":"waiting","qr_png":"iVBORw0KGgotY29kZS0=","number":null,"advice":null,"simulated":false,"pair_url":null,"poll_seconds":2.0,"wait_seconds":30.0})"},
      {"waiting for a code", R"({"connected":false,"logged_in":false})", true, false,
       R"({"state":"waiting","qr_png":null,"number":null,"advice":null,"simulated":false,"pair_url":null,"poll_seconds":2.0,"wait_seconds":30.0})"},
      {"the simulated account, waiting",
       R"({"logged_in":false,"simulated":true,"pair_url":"http://127.0.0.1:4711/pair"})", true,
       false,
       R"({"state":"waiting","qr_png":null,"number":null,"advice":null,"simulated":true,"pair_url":"http://127.0.0.1:4711/pair","poll_seconds":2.0,"wait_seconds":30.0})"},
      {"wedged", std::nullopt, true, true,
       R"({"state":"bridge_down","qr_png":null,"number":null,"advice":"Bridge service is loaded but not responding — it may be wedged. Run restart_bridge, then whatsapp_status.","simulated":false,"pair_url":null,"poll_seconds":2.0,"wait_seconds":30.0})"},
      {"starting", std::nullopt, false, false,
       R"({"state":"bridge_down","qr_png":null,"number":null,"advice":"Bridge is starting or re-arming a QR — wait a few seconds, then run pair_whatsapp.","simulated":false,"pair_url":null,"poll_seconds":2.0,"wait_seconds":30.0})"},
  };
  for (const auto& c : cases) {
    Rig rig(status(c.body.value_or("{}")));
    if (!c.body) rig.take_bridge_down();
    rig.loaded = c.loaded;
    if (c.qr) std::ofstream(rig.qr(), std::ios::binary) << png;
    EXPECT_EQ(linking::pairing_state(rig.s, rig.backend).dump(), c.expected) << c.name;
    // No case sleeps, whatever the state, since the view's own poll sets the pace.
    EXPECT_TRUE(rig.rec.sleeps.empty()) << c.name;
    // Only cases with a live bridge count requests; in bridge-down cases the answering bridge is
    // never reached.
    if (c.body) EXPECT_EQ(rig.bridge.requests().size(), 1u) << c.name;
  }
}

// A code the state cannot read (being rewritten, or not a file) is no code yet: the view asks
// again, where pair_whatsapp's one answer fails.
TEST(PairingState, AnUnreadableCodeIsNoCodeYet) {
  Rig rig(status(R"({"logged_in":false})"));
  // The directory passes the existence check but fails the read. Here that only leaves qr_png
  // null, with the state still "waiting".
  fs::create_directory(rig.qr());
  json r = linking::pairing_state(rig.s, rig.backend);
  EXPECT_EQ(r["state"], "waiting");
  EXPECT_TRUE(r["qr_png"].is_null());
}
