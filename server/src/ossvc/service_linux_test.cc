/*
 * Checks the systemd user backend with a temporary home, recording runs of systemctl and of the
 * bridge executable and answering them with scripted statuses and output. The tests cover the XDG
 * path choices, the exact unit text and file modes, when the unit is rewritten and daemon-reload
 * runs, how values are escaped or refused, and what is-active output counts as active. They also
 * cover the enable-then-restart sequence, its error messages, and how it first stops a bridge left
 * running as a plain process. A final test, skipped without systemd-analyze, has systemd itself
 * parse a unit built from awkward paths and confirms that each value is read as given.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "ossvc/select.h"
#include "sys/files.h"
#include "testing/error_of.h"
#include "testing/scoped_env.h"
#include "testing/service_texts.h"
#include "testing/stand_ins.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;
using test_support::error_of;
using test_support::Recorder;
using test_support::stamp;
using test_support::StandIns;
using test_support::TempDir;
using test_support::ZeroUmask;

namespace {

// Keeps the permission bits only, setuid, setgid and sticky included, so modes compare directly
// with octal constants. A failing stat is reported as a failure of the calling test.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class SystemdBackend : public ::testing::Test {
 protected:
  // Unlike in the launchd fixture, app lies outside home, so the paths passed to install_service
  // are independent of data_dir. env[2] is WHATSAPP_ANCHOR, which several tests change. The list
  // has no PATH, so the backend appends its own after the last entry.
  SystemdBackend() {
    home = root.path() / "home";
    fs::create_directories(home);
    world.env["HOME"] = home.string();
    app = root.path() / "app";
    program = app / "bin" / "tandrel-link";
    store = app / "store";
    log = app / "bridge.log";
    env = {
        {"WHATSAPP_DB_DIR", store.string()},  {"WHATSAPP_APP_DIR", app.string()},
        {"WHATSAPP_ANCHOR", "/opt/bundle"},   {"WHATSAPP_SERVICE_FILE", unit_file().string()},
        {"WHATSAPP_LABEL", "tandrel-bridge"}, {"WHATSAPP_SERVICE_MANAGER", "systemd"},
    };
  }

  // The path _service_file returns when XDG_CONFIG_HOME is unset or empty.
  fs::path unit_file() const {
    return home / ".config" / "systemd" / "user" / "tandrel-bridge.service";
  }
  bool install() { return backend.install_service(world.sys(), program, env, store, log); }
  std::string unit_text() const { return sys::read_file(unit_file()).value_or("<missing>"); }

  TempDir root;
  Recorder world = test_support::isolated();
  StandIns stand_ins{world};
  ossvc::Backend backend = ossvc::systemd_backend();
  fs::path home, app, program, store, log;
  ossvc::Env env;
};

TEST_F(SystemdBackend, PathsFollowXdgDirectoriesWhenSetAndNotEmpty) {
  EXPECT_EQ(backend.data_dir(world.sys()), home / ".local" / "share" / "tandrel");
  EXPECT_EQ(backend.service_file(world.sys()), unit_file());
  // A set but empty XDG variable is treated like an unset one, because the backend falls back
  // whenever the value is empty.
  world.env["XDG_DATA_HOME"] = "";
  world.env["XDG_CONFIG_HOME"] = "";
  EXPECT_EQ(backend.data_dir(world.sys()), home / ".local" / "share" / "tandrel");
  EXPECT_EQ(backend.service_file(world.sys()), unit_file());
  // A non-empty value replaces the home-based base entirely; tandrel, or systemd/user plus the
  // unit name, is appended to it.
  world.env["XDG_DATA_HOME"] = "/xdg/data";
  world.env["XDG_CONFIG_HOME"] = "/xdg/config";
  EXPECT_EQ(backend.data_dir(world.sys()), fs::path("/xdg/data/tandrel"));
  EXPECT_EQ(backend.service_file(world.sys()),
            fs::path("/xdg/config/systemd/user/tandrel-bridge.service"));
  EXPECT_EQ(backend.bridge_exe_name, "tandrel-link");
  EXPECT_EQ(backend.LABEL, "tandrel-bridge");
}

TEST_F(SystemdBackend, WritesTheWholeUnitAndReloadsTheDaemon) {
  // With a zero umask the modes on disk are exactly those requested: 0644 for the unit and 0755
  // for each directory make_dirs creates.
  ZeroUmask umask0;
  EXPECT_TRUE(install());
  EXPECT_EQ(unit_text(),
            test_support::expected_unit(app.string(), "/opt/bundle", unit_file().string()));
  // Writing a new unit runs daemon-reload so the user manager rereads it. Nothing is enabled or
  // started at install time.
  EXPECT_EQ(stand_ins.calls(), std::vector<std::string>{"systemctl --user daemon-reload"});
  EXPECT_EQ(mode_of(unit_file()), 0644u);
  // Walks up from systemd/user through .config and stops before home, which the fixture created
  // itself.
  for (fs::path dir = unit_file().parent_path(); dir != home; dir = dir.parent_path()) {
    EXPECT_EQ(mode_of(dir), 0755u) << dir;
  }
}

TEST_F(SystemdBackend, UnchangedDefinitionRunsNothingAndKeepsTheFile) {
  ASSERT_TRUE(install());
  auto before = stamp(unit_file());
  stand_ins.clear_calls();
  // The unit text is compared byte for byte with the file, so a repeat install returns false, runs
  // no daemon-reload and leaves the stamp as it was.
  EXPECT_FALSE(install());
  EXPECT_TRUE(stand_ins.calls().empty());
  EXPECT_EQ(stamp(unit_file()), before);
}

TEST_F(SystemdBackend, ChangedOrEditedDefinitionIsRewritten) {
  ASSERT_TRUE(install());
  const std::string first = unit_text();

  // Changing WHATSAPP_ANCHOR alters one Environment line, which is enough to trigger a rewrite and
  // a daemon-reload.
  env[2].second = "/elsewhere";
  stand_ins.clear_calls();
  EXPECT_TRUE(install());
  EXPECT_NE(unit_text().find("Environment=\"WHATSAPP_ANCHOR=/elsewhere\"\n"), std::string::npos);
  EXPECT_EQ(stand_ins.calls(), std::vector<std::string>{"systemctl --user daemon-reload"});

  env[2].second = "/opt/bundle";
  { std::ofstream(unit_file(), std::ios::app) << "Restart=no\n"; }
  EXPECT_TRUE(install());
  EXPECT_EQ(unit_text(), first);
}

TEST_F(SystemdBackend, GivenPathIsReplacedAtItsPlace) {
  // The caller's PATH sits between A and B. The backend writes its own PATH at that position, and
  // because a PATH was already written, none is appended again before Restart=always.
  env = {{"A", "1"}, {"PATH", "/mine"}, {"B", "2"}};
  ASSERT_TRUE(install());
  EXPECT_NE(unit_text().find("Environment=\"A=1\"\n"
                             "Environment=\"PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin\"\n"
                             "Environment=\"B=2\"\n"
                             "Restart=always\n"),
            std::string::npos)
      << unit_text();
}

TEST_F(SystemdBackend, LoadedOnlyWhenIsActiveSaysActive) {
  static const struct {
    const char* out;
    int status;
    bool loaded;
  } cases[] = {
      {"active\n", 0, true},     {"  active \n", 0, true}, {"activating\n", 3, false},
      {"inactive\n", 3, false},  {"failed\n", 3, false},   {"", 4, false},
      {"reloading\n", 0, false}, {"active\n", 3, true},
  };
  for (const auto& c : cases) {
    stand_ins.clear_calls();
    stand_ins.answer("systemctl-is-active", {c.status}, c.out);
    EXPECT_EQ(backend.service_loaded(world.sys()), c.loaded) << c.out;
    EXPECT_EQ(stand_ins.calls(),
              std::vector<std::string>{"systemctl --user is-active tandrel-bridge"});
  }
}

TEST_F(SystemdBackend, ReloadEnablesThenRestartsAndSaysWhenNoBridgeRuns) {
  // An enable that fails beside a restart that works leaves a running bridge.
  stand_ins.answer("systemctl-enable", {1});
  backend.reload_service(world.sys());
  EXPECT_EQ(stand_ins.calls(), (std::vector<std::string>{
                                   "systemctl --user enable --now tandrel-bridge",
                                   "systemctl --user restart tandrel-bridge",
                               }));
  // A restart that fails does not: the manager's words say why.
  stand_ins.answer("systemctl-restart", {5}, "", "Unit tandrel-bridge.service not found.\n");
  EXPECT_EQ(error_of<std::runtime_error>([&] { backend.reload_service(world.sys()); }),
            "systemctl --user enable --now tandrel-bridge failed (exit status 1); systemctl "
            "--user restart tandrel-bridge failed (exit status 5): Unit tandrel-bridge.service "
            "not found.");
}

// A bridge started as a plain process while systemd did not answer holds the store: it is
// stopped, and its definition removed, before the unit's bridge starts; one that does not
// stop is said, and the unit left alone.
TEST_F(SystemdBackend, ReloadStopsTheBridgeAnEarlierStartRanAsAPlainProcess) {
  // process_backend keeps its plain-process definition in the data directory, which for this home
  // is under .local/share/tandrel.
  const fs::path definition = home / ".local" / "share" / "tandrel" / "bridge-process.json";
  ASSERT_TRUE(ossvc::process_backend().install_service(world.sys(), program, env, store, log));
  ASSERT_TRUE(fs::exists(definition));
  // The stop command fails, so reload_service throws with its stderr, keeps the definition, and
  // runs no systemctl command.
  stand_ins.answer("tandrel-link-process", {1}, "",
                   "tandrel-link process: process 77 did not stop\n");
  EXPECT_EQ(error_of<std::runtime_error>([&] { backend.reload_service(world.sys()); }),
            "cannot stop the bridge left running as a plain process (exit status 1): "
            "tandrel-link process: process 77 did not stop");
  EXPECT_TRUE(fs::exists(definition));
  // Once stop succeeds, the definition is removed and enable and restart follow. The third reload
  // finds no definition, runs no stop, and goes straight to systemctl, as the recorded calls show.
  stand_ins.answer("tandrel-link-process", {0}, "stopped process 77\n");
  backend.reload_service(world.sys());
  EXPECT_FALSE(fs::exists(definition));
  backend.reload_service(world.sys());
  const std::string stop = "tandrel-link process stop " + definition.string();
  EXPECT_EQ(stand_ins.calls(), (std::vector<std::string>{
                                   stop,
                                   stop,
                                   "systemctl --user enable --now tandrel-bridge",
                                   "systemctl --user restart tandrel-bridge",
                                   "systemctl --user enable --now tandrel-bridge",
                                   "systemctl --user restart tandrel-bridge",
                               }));
  // The stop command ran through the bridge executable's own path, the program given at install
  // time.
  EXPECT_EQ(world.runs.front().front(), program.string());
}

TEST_F(SystemdBackend, SystemctlThatCannotStart) {
  sys::Sys broken = world.sys();
  broken.run = [](const std::vector<std::string>& argv) -> sys::ProcResult {
    throw std::system_error(ENOENT, std::generic_category(), "cannot run " + argv[0]);
  };
  EXPECT_FALSE(backend.service_loaded(broken));
  // reload_service gets past the plain-process step with no definition present, and the failure to
  // start enable then propagates.
  EXPECT_THROW(backend.reload_service(broken), std::system_error);
  // daemon-reload comes after the write, so a systemctl that cannot start makes install throw with
  // the new unit already on disk.
  EXPECT_THROW(backend.install_service(broken, program, env, store, log), std::system_error);
  EXPECT_TRUE(fs::exists(unit_file())) << "the unit is written before the daemon is reloaded";
}

// Lines that systemd would read differently if written raw.
TEST_F(SystemdBackend, EscapesWhatSystemdWouldReadDifferently) {
  static const struct {
    const char* program;
    const char* working_dir;
    const char* value;
    const char* log;
    const char* lines;
  } cases[] = {
      {"/a b/link", "/a b", "x y", "/a b/l",
       "ExecStart=\"/a b/link\"\nWorkingDirectory=/a b\n"
       "Environment=\"V=x y\"\n"},
      {"/50%u/link", "/50%u", "50%u", "/50%u/l",
       "ExecStart=/50%%u/link\nWorkingDirectory=/50%%u\n"
       "Environment=\"V=50%%u\"\n"},
      {"/a b%h/link", "/w", "v", "/l", "ExecStart=\"/a b%%h/link\"\n"},
      {"/$HOME/link", "/$x", "$HOME ${X}", "/l",
       "ExecStart=/$HOME/link\nWorkingDirectory=/$x\n"
       "Environment=\"V=$HOME ${X}\"\n"},
      {"/p", "/q \"x\" \\ 'y'", "a\"b\\c'd", "/l",
       "WorkingDirectory=/q \"x\" \\ 'y'\n"
       "Environment=\"V=a\\\"b\\\\c'd\"\n"},
      {"/p", "/w", "v", "/log s%t",
       "StandardOutput=append:/log s%%t\n"
       "StandardError=append:/log s%%t\n"},
      {"/é/link", "/é", "é", "/é", "ExecStart=/é/link\n"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Removing the unit first makes every install write a fresh file, so ASSERT_TRUE holds
    // whatever the previous case left behind.
    fs::remove(unit_file(), ec);
    env = {{"V", c.value}};
    ASSERT_TRUE(backend.install_service(world.sys(), c.program, env, c.working_dir, c.log));
    std::string text = unit_text();
    EXPECT_NE(text.find(c.lines), std::string::npos) << c.lines << "\nnot in\n" << text;
  }
}

TEST_F(SystemdBackend, RefusesValuesSystemdCannotReadExactly) {
  const std::string where = " cannot be written into a systemd unit: ";
  static const struct {
    std::string program, working_dir, anchor, log, message;
  } cases[] = {
      {"/p", "/w", "/a\nExecStartPre=/bin/evil", "/l",
       "Environment WHATSAPP_ANCHOR \"/a\\x0AExecStartPre=/bin/evil\"" + where +
           "it holds a control character"},
      {"/p\t", "/w", "/a", "/l", "ExecStart \"/p\\x09\"" + where + "it holds a control character"},
      {"/p", "/w\\", "/a", "/l", "WorkingDirectory \"/w\\\"" + where + "it ends in a backslash"},
      {"/p", "/w", "/a\\", "/l",
       "Environment WHATSAPP_ANCHOR \"/a\\\"" + where + "it ends in a backslash"},
      {"/p", "/w", "/a", "/l\xff", "StandardOutput \"/l\\xFF\"" + where + "it is not valid UTF-8"},
      {"/p", "/w", "/\xc0\xaf", "/l",
       "Environment WHATSAPP_ANCHOR \"/\\xC0\\xAF\"" + where + "it is not valid UTF-8"},
      {"/p", "/w ", "/a", "/l", "WorkingDirectory \"/w \"" + where + "it ends in a space"},
      {"/p", "w", "/a", "/l", "WorkingDirectory \"w\"" + where + "it is not an absolute path"},
      {"p", "/w", "/a", "/l", "ExecStart \"p\"" + where + "it is not an absolute path"},
      {"/a\"b/p", "/w", "/a", "/l",
       "ExecStart \"/a\"b/p\"" + where +
           "systemd does not run a program whose path holds a quote or a backslash"},
      {"/a\\b/p", "/w", "/a", "/l",
       "ExecStart \"/a\\b/p\"" + where +
           "systemd does not run a program whose path holds a quote or a backslash"},
  };
  for (const auto& c : cases) {
    // Every case fails one of the checks made before writing, so no unit is ever created and no
    // daemon-reload runs.
    env[2].second = c.anchor;
    EXPECT_EQ(error_of<std::runtime_error>([&] {
                backend.install_service(world.sys(), c.program, env, c.working_dir, c.log);
              }),
              c.message);
  }
  EXPECT_FALSE(fs::exists(unit_file()));
  EXPECT_TRUE(stand_ins.calls().empty());

  // A name holding a space fails _is_env_name, which allows only letters, digits and underscore,
  // with no leading digit.
  env = {{"BAD NAME", "1"}};
  EXPECT_THROW(install(), std::runtime_error);
}

// systemd-analyze verify loads the unit as the user manager would and, with debug logging,
// prints what it read. The program must exist at the path as given, or verify fails.
TEST_F(SystemdBackend, SystemdReadsPathsWithSpaceAndPercentAsGiven) {
  // Only a failure to start systemd-analyze skips the test. Its exit status and output are not
  // checked.
  sys::ProcResult probe;
  try {
    probe = sys::real().run({"systemd-analyze", "--version"});
  } catch (const std::system_error&) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  // The directory name holds a space, a percent specifier and a $ reference, and so does the
  // config directory, so the unit's own path carries them as well as its contents.
  fs::path odd = root.path() / "my data 100%u $HOME" / "tandrel";
  program = odd / "bin" / "tandrel-link";
  store = odd / "store";
  log = odd / "bridge.log";
  fs::create_directories(program.parent_path());
  fs::create_directories(store);
  // verify reports a program that is missing or not executable, so a copy of /bin/true fills the
  // program's place.
  fs::copy_file("/bin/true", program);
  world.env["XDG_CONFIG_HOME"] = (root.path() / "config 5%n").string();
  env = {{"WHATSAPP_DB_DIR", store.string()}, {"WHATSAPP_ANCHOR", "/b \"q\" \\ 7%% $X"}};
  ASSERT_TRUE(install());

  fs::path runtime = root.path() / "runtime";
  fs::create_directories(runtime);
  // systemd-analyze --user is given its own runtime directory, readable only by the owner.
  fs::permissions(runtime, fs::perms::owner_all);
  // env -i starts systemd-analyze with only these variables, so it reads the unit from the
  // temporary home rather than the real user's.
  sys::ProcResult r = sys::real().run({"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                       "XDG_RUNTIME_DIR=" + runtime.string(),
                                       "SYSTEMD_LOG_LEVEL=debug", "systemd-analyze", "verify",
                                       "--user", backend.service_file(world.sys()).string()});
  std::string out = r.out + r.err;
  EXPECT_EQ(r.status, 0) << out;
  EXPECT_EQ(out.find("is not executable"), std::string::npos) << out;
  // The debug output shows values after parsing. Doubled percents read back as single ones (the
  // given 7%% was written as four), $X stays literal, and the quotes and backslash are kept, so
  // each expected line holds the value exactly as it was given.
  for (const std::string& line : {
           "\tWorkingDirectory: " + store.string() + "\n",
           "\tEnvironment: WHATSAPP_DB_DIR=" + store.string() + "\n",
           std::string("\tEnvironment: WHATSAPP_ANCHOR=/b \"q\" \\ 7%% $X\n"),
           "\tStandardOutputFileToAppend: " + log.string() + "\n",
           "\tStandardErrorFileToAppend: " + log.string() + "\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << "systemd did not read: " << line;
  }
}

}  // namespace
