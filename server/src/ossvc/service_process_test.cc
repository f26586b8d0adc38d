#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "ossvc/process_definition.h"
#include "ossvc/select.h"
#include "sys/files.h"
#include "testing/error_of.h"
#include "testing/stand_ins.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;
using test_support::error_of;
using test_support::Recorder;
using test_support::StandIns;
using test_support::TempDir;

namespace {

class ProcessBackend : public ::testing::Test {
 protected:
  ProcessBackend() {
    world.env["HOME"] = root.path().string();
    world.env["USER"] = "sam";
    world.env["LANG"] = "de_DE.UTF-8";
    world.env["SHELL"] = "";  // empty: not passed on
    world.env["SECRET_OF_THE_HOST"] = "x";
    app = root.path() / ".local" / "share" / "tandrel";
    definition = app / "bridge-process.json";
  }
  bool install(const ossvc::Env& env) {
    return backend.install_service(world.sys(), app / "bin" / "tandrel-link", env, app / "store",
                                   app / "bridge.log");
  }

  TempDir root;
  Recorder world = test_support::isolated();
  StandIns stand_ins{world};
  ossvc::Backend backend = ossvc::process_backend();
  fs::path app, definition;
};

TEST_F(ProcessBackend, DefinitionHoldsWhatTheUnitWouldGiveAndIsWrittenOnlyWhenItChanges) {
  EXPECT_EQ(backend.MANAGER, "process");
  EXPECT_EQ(backend.data_dir(world.sys()), app);
  EXPECT_EQ(backend.service_file(world.sys()), definition);
  ASSERT_TRUE(install({{"WHATSAPP_DB_DIR", "/s"}, {"PATH", "/mine"}, {"WHATSAPP_LABEL", "l"}}));

  auto d = ossvc::parse_process_definition(sys::read_file(definition).value());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->program, app / "bin" / "tandrel-link");
  EXPECT_EQ(d->working_dir, app / "store");
  EXPECT_EQ(d->log_path, app / "bridge.log");
  EXPECT_EQ(d->pid_file, app / "bridge.pid");
  // The caller's PATH gives way to the unit's; of this process's own environment only what
  // a service manager passes on.
  const ossvc::Env want = {{"WHATSAPP_DB_DIR", "/s"},
                           {"WHATSAPP_LABEL", "l"},
                           {"WHATSAPP_PID_FILE", (app / "bridge.pid").string()},
                           {"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
                           {"HOME", root.path().string()},
                           {"USER", "sam"},
                           {"LANG", "de_DE.UTF-8"}};
  EXPECT_EQ(d->env, want);
  struct stat st {};
  ASSERT_EQ(::stat(definition.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_FALSE(install({{"WHATSAPP_DB_DIR", "/s"}, {"PATH", "/mine"}, {"WHATSAPP_LABEL", "l"}}));
  EXPECT_TRUE(install({{"WHATSAPP_DB_DIR", "/elsewhere"}}));
  EXPECT_TRUE(stand_ins.calls().empty()) << "writing a definition starts nothing";
  EXPECT_EQ(error_of<std::runtime_error>(
                [&] { backend.install_service(world.sys(), "tandrel-link", {}, "/s", "/l"); }),
            "cannot define the bridge's process: tandrel-link is not an absolute path");
}

TEST_F(ProcessBackend, TheBridgeProgramAnswersForItsProcess) {
  // Before any definition there is nothing to ask and nothing to start.
  EXPECT_FALSE(backend.service_loaded(world.sys()));
  EXPECT_EQ(error_of<std::runtime_error>([&] { backend.reload_service(world.sys()); }),
            "cannot start the bridge as a plain process: no definition at " + definition.string() +
                " (the server writes it when it starts)");
  EXPECT_TRUE(stand_ins.calls().empty());

  ASSERT_TRUE(install({{"WHATSAPP_DB_DIR", "/s"}}));
  const std::string exe = (app / "bin" / "tandrel-link").string();
  // status, status, then restart: one key for all three.
  stand_ins.answer("tandrel-link-process", {0, 3, 0}, "active 4242\n");
  EXPECT_TRUE(backend.service_loaded(world.sys()));
  EXPECT_FALSE(backend.service_loaded(world.sys()));
  backend.reload_service(world.sys());
  stand_ins.answer("tandrel-link-process", {1}, "",
                   "tandrel-link process: cannot start " + exe + " in /s: No such file\n");
  EXPECT_EQ(error_of<std::runtime_error>([&] { backend.reload_service(world.sys()); }),
            "cannot start the bridge as a plain process (exit status 1): tandrel-link process: "
            "cannot start " +
                exe + " in /s: No such file");
  const std::string def = definition.string();
  EXPECT_EQ(stand_ins.calls(), (std::vector<std::string>{
                                   "tandrel-link process status " + def,
                                   "tandrel-link process status " + def,
                                   "tandrel-link process restart " + def,
                                   "tandrel-link process restart " + def,
                               }));
  EXPECT_EQ(world.runs.front().front(), exe);
}

}  // namespace
