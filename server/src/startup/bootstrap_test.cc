#include "startup/bootstrap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "ossvc/select.h"
#include "sys/files.h"
#include "testing/error_of.h"
#include "testing/service_texts.h"
#include "testing/stand_ins.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;
using test_support::error_of;
using test_support::Recorder;
using test_support::stamp;
using test_support::StandIns;
using test_support::TempDir;

// posix_spawn takes the environment explicitly; passing environ gives the spawned bridge the
// test's own.
extern char** environ;

namespace {

// Masking with 07777 drops the file-type bits, so a regular file with mode 0755 compares equal to
// 0755u. A failed stat is reported as a test failure and then yields 0 from the zeroed struct.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// An unreadable file reads as "<missing>" instead of throwing, so two missing files compare equal.
std::string content(const fs::path& p) { return sys::read_file(p).value_or("<missing>"); }

// A process started from a file, killed and waited for when the test ends.
class Running {
 public:
  // The bridge in the bundle is a copy of /bin/sleep, so the argument "30" keeps it running for 30
  // seconds, long enough for any test.
  explicit Running(const fs::path& exe) {
    std::string arg0 = exe.filename().string(), arg1 = "30";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ), 0) << exe;
  }
  // Killing and then reaping the child keeps a sleeping process or zombie from outliving the test.
  ~Running() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // With WNOHANG, waitpid returns 0 while the child still runs. Once the child has exited, the
  // first call reaps it and returns its pid, so alive is false from then on.
  bool alive() const {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Members are constructed in declaration order, and stand_ins is built from world, so world must
// be declared before it.
class Bootstrap : public ::testing::Test {
 protected:
  Bootstrap() {
    home = root.path() / "home";
    bundle = root.path() / "bundle";
    fs::create_directories(home);
    fs::create_directories(bundle / "bin");
    // The server executable is only a path: bootstrap resolves it to find the bin and bundle
    // directories and never runs it.
    fs::copy_file("/bin/true", bundle / "bin" / "tandrel-server");
    fs::copy_file("/bin/sleep", bundle / "bin" / "tandrel-link");
    // Neither the mode nor the times the installed copy must end up with.
    fs::permissions(bundle / "bin" / "tandrel-link", fs::perms::owner_all);
    // utimensat takes the access time first and the modification time second; the 500 nanoseconds
    // make a lost sub-second part visible.
    const timespec times[2] = {{1000000000, 0}, {1100000000, 500}};
    ::utimensat(AT_FDCWD, (bundle / "bin" / "tandrel-link").c_str(), times, 0);
    // The systemd backend derives its data directory and unit path from HOME, and the four paths
    // below are where it is expected to install.
    world.env["HOME"] = home.string();
    app = home / ".local" / "share" / "tandrel";
    store = app / "store";
    app_bin = app / "bin" / "tandrel-link";
    unit = home / ".config" / "systemd" / "user" / "tandrel-bridge.service";
  }

  // Only the store is returned. The server path always points into the bundle, so the bridge is
  // taken from bundle/bin.
  std::optional<std::string> run(startup::Mode mode = startup::Mode::packaged) {
    return startup::bootstrap(world.sys(), ossvc::chosen(backend), mode,
                              bundle / "bin" / "tandrel-server")
        .store;
  }

  std::string expected_unit(const std::string& anchor) const {
    return test_support::expected_unit(app.string(), anchor, unit.string());
  }

  // The two commands of a reload. On a first start they follow a daemon-reload, because the
  // definition was just written.
  const std::vector<std::string> reload = {"systemctl --user enable --now tandrel-bridge",
                                           "systemctl --user restart tandrel-bridge"};
  // Asked only when neither the definition nor the bridge changed, because the condition in
  // bootstrap stops at the first true term.
  const std::string is_active = "systemctl --user is-active tandrel-bridge";

  TempDir root;
  Recorder world = test_support::isolated();
  StandIns stand_ins{world};
  ossvc::Backend backend = ossvc::systemd_backend();
  fs::path home, bundle, app, store, app_bin, unit;
};

// Since the unit is new, definition_changed is already true and is-active is never asked. The
// calls are therefore daemon-reload, enable and restart.
TEST_F(Bootstrap, FirstStartInstallsWritesAndReloads) {
  world.env["WHATSAPP_SKIP_BOOTSTRAP"] = "";  // empty does not skip
  world.env["WHATSAPP_DB_DIR"] = "/previous";
  EXPECT_EQ(run(), store.string());
  EXPECT_EQ(world.env["WHATSAPP_DB_DIR"], store.string());

  EXPECT_EQ(content(app_bin), content(bundle / "bin" / "tandrel-link"));
  EXPECT_EQ(mode_of(app_bin), 0755u);
  EXPECT_EQ(stamp(app_bin).second, 1100000000LL * 1000000000LL + 500);
  EXPECT_EQ(content(store / "anchor"), bundle.string());
  EXPECT_EQ(content(unit), expected_unit(bundle.string()));
  // Masking with 0022 checks only that neither group nor others can write.
  EXPECT_EQ(mode_of(app / "bin") & 0022, 0u);
  EXPECT_EQ(mode_of(store) & 0022, 0u);

  std::vector<std::string> expected = {"systemctl --user daemon-reload"};
  expected.insert(expected.end(), reload.begin(), reload.end());
  EXPECT_EQ(stand_ins.calls(), expected);
}

// Both commands fail with exit status 1, and the error joins their two messages with "; ". The
// store is still returned, and the same text is logged once.
TEST_F(Bootstrap, AServiceThatDoesNotStartIsReportedAndTheStoreStillServed) {
  // As systemctl answers where the user's instance went away after the choice was made.
  const std::string bus = "Failed to connect to bus: No medium found\n";
  stand_ins.answer("systemctl-enable", {1}, "", bus);
  stand_ins.answer("systemctl-restart", {1}, "", bus);
  startup::Outcome out =
      startup::bootstrap(world.sys(), ossvc::chosen(backend), startup::Mode::packaged,
                         bundle / "bin" / "tandrel-server");
  EXPECT_EQ(out.store, store.string());
  const std::string why =
      "systemctl --user enable --now tandrel-bridge failed (exit status 1): Failed to connect "
      "to bus: No medium found; systemctl --user restart tandrel-bridge failed (exit status "
      "1): Failed to connect to bus: No medium found";
  EXPECT_EQ(out.service_error, why);
  EXPECT_EQ(world.logs,
            std::vector<std::string>{"tandrel-server: the bridge did not start: " + why});

  // An enable that fails beside a restart that works leaves a running bridge: nothing to say.
  stand_ins.answer("systemctl-restart", {0});
  world.logs.clear();
  out = startup::bootstrap(world.sys(), ossvc::chosen(backend), startup::Mode::packaged,
                           bundle / "bin" / "tandrel-server");
  EXPECT_EQ(out.service_error, "");
  EXPECT_TRUE(world.logs.empty());
}

// After the first run, only the answer "active" counts as loaded. "inactive" and "activating" both
// lead to the two reload commands. The unchanged stamps and anchor show that nothing was
// rewritten.
TEST_F(Bootstrap, SecondStartOnlyAsksWhetherTheServiceIsLoaded) {
  ASSERT_EQ(run(), store.string());
  auto bin_before = stamp(app_bin);
  auto unit_before = stamp(unit);

  static const struct {
    const char* is_active;
    bool reloaded;
  } cases[] = {{"active\n", false}, {"inactive\n", true}, {"activating\n", true}};
  for (const auto& c : cases) {
    stand_ins.clear_calls();
    stand_ins.answer("systemctl-is-active", {0}, c.is_active);
    EXPECT_EQ(run(), store.string());
    std::vector<std::string> expected = {is_active};
    if (c.reloaded) expected.insert(expected.end(), reload.begin(), reload.end());
    EXPECT_EQ(stand_ins.calls(), expected) << c.is_active;
    EXPECT_EQ(stamp(app_bin), bin_before);
    EXPECT_EQ(stamp(unit), unit_before);
    EXPECT_EQ(content(store / "anchor"), bundle.string());
  }
}

// Appending bytes to the sleep binary leaves it runnable but changes its digest, so bridge_changed
// becomes true.
TEST_F(Bootstrap, NewBridgeReplacesTheRunningOneWithoutStoppingIt) {
  ASSERT_EQ(run(), store.string());
  Running bridge(app_bin);
  ASSERT_TRUE(bridge.alive());

  // Still a working executable, with a different digest.
  { std::ofstream(bundle / "bin" / "tandrel-link", std::ios::app | std::ios::binary) << "new"; }
  stand_ins.clear_calls();
  // is-active would answer "active", so a reload here can come only from the changed bridge. The
  // calls equal reload exactly, which shows that is-active was never asked.
  stand_ins.answer("systemctl-is-active", {0}, "active\n");
  EXPECT_EQ(run(), store.string());

  EXPECT_EQ(content(app_bin), content(bundle / "bin" / "tandrel-link"));
  EXPECT_EQ(mode_of(app_bin), 0755u);
  EXPECT_EQ(stand_ins.calls(), reload);
  EXPECT_TRUE(bridge.alive());
#ifdef __linux__
  // It keeps running from the file it was started from, now unlinked.
  std::error_code ec;
  // Once its file has been replaced by a rename, a running process's /proc/<pid>/exe link reads
  // "<path> (deleted)".
  std::string exe = fs::read_symlink("/proc/" + std::to_string(bridge.pid()) + "/exe", ec);
  EXPECT_EQ(exe, app_bin.string() + " (deleted)");
#endif
  // Only app_bin may remain in the bin directory: the replacing copy must leave no temporary file
  // behind.
  for (const auto& e : fs::directory_iterator(app_bin.parent_path())) {
    EXPECT_EQ(e.path(), app_bin) << "left behind";
  }
}

// The anchor is written to the store file and also into the unit.
TEST_F(Bootstrap, AnchorFromTheEnvironment) {
  world.env["WHATSAPP_ANCHOR"] = "/custom/anchor";
  ASSERT_EQ(run(), store.string());
  EXPECT_EQ(content(store / "anchor"), "/custom/anchor");
  EXPECT_EQ(content(unit), expected_unit("/custom/anchor"));

  // Back to the bundle: a changed definition, rewritten and reloaded.
  world.env["WHATSAPP_ANCHOR"] = "";
  stand_ins.clear_calls();
  ASSERT_EQ(run(), store.string());
  EXPECT_EQ(content(store / "anchor"), bundle.string());
  EXPECT_EQ(content(unit), expected_unit(bundle.string()));
  std::vector<std::string> expected = {"systemctl --user daemon-reload"};
  expected.insert(expected.end(), reload.begin(), reload.end());
  EXPECT_EQ(stand_ins.calls(), expected);
}

// _bundle_dirs resolves the link with canonical, so the bin and bundle directories are the real
// ones, not the link's directory. They are compared with canonical forms because the temporary
// root may itself lie under a link.
TEST_F(Bootstrap, BundleReachedThroughASymbolicLink) {
  fs::path link = root.path() / "elsewhere" / "server";
  fs::create_directories(link.parent_path());
  fs::create_symlink(bundle / "bin" / "tandrel-server", link);
  auto dirs = startup::_bundle_dirs(startup::Mode::packaged, link);
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->first, fs::canonical(bundle / "bin"));
  EXPECT_EQ(dirs->second, fs::canonical(bundle));
  EXPECT_FALSE(startup::_bundle_dirs(startup::Mode::development, link));

  ASSERT_EQ(
      startup::bootstrap(world.sys(), ossvc::chosen(backend), startup::Mode::packaged, link).store,
      store.string());
  EXPECT_EQ(content(store / "anchor"), fs::canonical(bundle).string());
  EXPECT_EQ(content(app_bin), content(bundle / "bin" / "tandrel-link"));
}

// sha256_file_hex of a missing bundled bridge gives no digest, so nothing is copied. The
// definition is still installed and points at app_bin.
TEST_F(Bootstrap, BundleWithoutBridgeLeavesTheInstalledOne) {
  fs::remove(bundle / "bin" / "tandrel-link");
  ASSERT_EQ(run(), store.string());
  EXPECT_FALSE(fs::exists(app_bin));
  EXPECT_EQ(content(unit), expected_unit(bundle.string()));
}

// Any non-empty WHATSAPP_SKIP_BOOTSTRAP skips, "0" included. A set but empty WHATSAPP_DB_DIR is
// kept as it is and does not count as absent.
TEST_F(Bootstrap, SkipAndDevelopmentModeTouchNothing) {
  static const struct {
    const char* skip;  // nullptr: unset
    startup::Mode mode;
    std::optional<std::string> db_dir;  // before
  } cases[] = {
      {"1", startup::Mode::packaged, std::nullopt},
      {"0", startup::Mode::packaged, std::nullopt},
      {"yes", startup::Mode::packaged, ""},
      {"0", startup::Mode::packaged, "/given"},
      {"1", startup::Mode::development, std::nullopt},
      {nullptr, startup::Mode::development, std::nullopt},
      {nullptr, startup::Mode::development, "/given"},
      {nullptr, startup::Mode::development, ""},
  };
  for (const auto& c : cases) {
    std::string name = std::string(c.skip ? c.skip : "<unset>") + " " +
                       (c.mode == startup::Mode::packaged ? "packaged" : "development") + " " +
                       c.db_dir.value_or("<unset>");
    world.env.erase("WHATSAPP_DB_DIR");
    world.env.erase("WHATSAPP_SKIP_BOOTSTRAP");
    if (c.skip) world.env["WHATSAPP_SKIP_BOOTSTRAP"] = c.skip;
    if (c.db_dir) world.env["WHATSAPP_DB_DIR"] = *c.db_dir;

    std::optional<std::string> expected = c.db_dir;
    // For example, skip "1" with DB_DIR unset expects STORE_DIR, while skip "yes" with DB_DIR ""
    // expects "".
    if (c.skip && !c.db_dir) expected = store.string();  // only an absent value is filled in
    int asked = 0;
    // The counter shows whether the backend was chosen at all. Only the skip-with-unset-store case
    // needs one, to compute STORE_DIR.
    const ossvc::BackendChoice counted = [&]() -> const ossvc::Backend& {
      ++asked;
      return backend;
    };
    EXPECT_EQ(
        startup::bootstrap(world.sys(), counted, c.mode, bundle / "bin" / "tandrel-server").store,
        expected)
        << name;
    // Choosing the backend may ask the service manager: only the store's place needs it.
    EXPECT_EQ(asked, c.skip && !c.db_dir ? 1 : 0) << name;
    if (expected) {
      EXPECT_EQ(world.env["WHATSAPP_DB_DIR"], *expected) << name;
    } else {
      EXPECT_EQ(world.env.count("WHATSAPP_DB_DIR"), 0u) << name;
    }
    // Neither skip mode nor development mode creates anything under HOME, and neither runs any
    // command.
    EXPECT_TRUE(fs::is_empty(home)) << name;
    EXPECT_TRUE(stand_ins.calls().empty()) << name;
  }
}

// launchctl list is answered with exit status 113. The quarantine attribute is removed while
// installing, before any launchctl call. The old job is then booted out and bootstrapped again
// from the plist.
TEST_F(Bootstrap, LaunchdFirstStartDequarantinesAndBootstraps) {
  backend = ossvc::launchd_backend();
  stand_ins.answer("launchctl-list", {113});
  fs::path mac_app = home / "Library" / "Application Support" / "tandrel";
  fs::path plist = home / "Library" / "LaunchAgents" / "com.tandrel.bridge.plist";
  EXPECT_EQ(run(), (mac_app / "store").string());
  EXPECT_EQ(content(mac_app / "bin" / "tandrel-link"), content(bundle / "bin" / "tandrel-link"));
  EXPECT_TRUE(fs::exists(plist));
  EXPECT_EQ(stand_ins.calls(),
            (std::vector<std::string>{
                "xattr -dr com.apple.quarantine " + (mac_app / "bin" / "tandrel-link").string(),
                "launchctl list com.tandrel.bridge",
                "launchctl bootout gui/501/com.tandrel.bridge",
                "launchctl list com.tandrel.bridge",
                "launchctl bootstrap gui/501 " + plist.string(),
            }));
  // No sleeps are recorded, so this path never waits between commands.
  EXPECT_TRUE(world.sleeps.empty());
}

// The Windows backend installs tandrel-link.exe under LOCALAPPDATA. install_service sits outside
// any try, so its error reaches the caller only after the bridge and anchor are already written,
// and no command is run.
TEST_F(Bootstrap, WindowsStopsAtTheServiceAfterInstallingFiles) {
  backend = ossvc::windows_backend();
  fs::copy_file(bundle / "bin" / "tandrel-link", bundle / "bin" / "tandrel-link.exe");
  fs::path local = root.path() / "local";
  world.env["LOCALAPPDATA"] = local.string();
  EXPECT_EQ(error_of<std::runtime_error>([&] { run(); }),
            "Windows service install not implemented yet");
  EXPECT_EQ(content(local / "tandrel" / "bin" / "tandrel-link.exe"),
            content(bundle / "bin" / "tandrel-link.exe"));
  EXPECT_EQ(content(local / "tandrel" / "store" / "anchor"), bundle.string());
  EXPECT_TRUE(stand_ins.calls().empty());
}

}  // namespace
