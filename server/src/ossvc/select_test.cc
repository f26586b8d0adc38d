#include "ossvc/select.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "testing/error_of.h"
#include "testing/stand_ins.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;
using test_support::error_of;
using test_support::Recorder;
using test_support::StandIns;
using test_support::TempDir;

TEST(SelectBackend, ChoosesByPlatformName) {
  static const struct {
    const char* platform;
    const char* label;
    const char* exe;
  } cases[] = {
      {"darwin", "com.tandrel.bridge", "tandrel-link"},
      {"linux", "tandrel-bridge", "tandrel-link"},
      {"linux2", "tandrel-bridge", "tandrel-link"},
      {"win32", "tandrel-bridge", "tandrel-link.exe"},
      {"windows", "tandrel-bridge", "tandrel-link.exe"},
      {"cygwin", "tandrel-bridge", "tandrel-link.exe"},
  };
  Recorder w = test_support::isolated();
  StandIns stand_ins{w};
  for (const auto& c : cases) {
    ossvc::Backend b = ossvc::select_backend(c.platform, w.sys());
    EXPECT_EQ(b.LABEL, c.label) << c.platform;
    EXPECT_EQ(b.bridge_exe_name, c.exe) << c.platform;
  }
}

TEST(SelectBackend, RefusesOtherPlatforms) {
  for (const char* platform : {"freebsd", "sunos5", "Linux", "darwinx", ""}) {
    Recorder w = test_support::isolated();
    EXPECT_EQ(error_of<std::runtime_error>([&] { ossvc::select_backend(platform, w.sys()); }),
              std::string("unsupported platform: ") + platform)
        << platform;
  }
}

TEST(SelectBackend, OnLinuxSystemdOnlyWhereTheUsersInstanceAnswers) {
  Recorder w = test_support::isolated();
  StandIns stand_ins{w};
  EXPECT_EQ(ossvc::select_backend("linux", w.sys()).MANAGER, "systemd");
  EXPECT_EQ(stand_ins.calls(), std::vector<std::string>{"systemctl --user show-environment"});
  // As systemctl answers in a container or without a login session.
  stand_ins.answer("systemctl-show-environment", {1}, "",
                   "Failed to connect to bus: No medium found\n");
  EXPECT_EQ(ossvc::select_backend("linux", w.sys()).MANAGER, "process");
  // No systemctl at all.
  w.run = [](const std::vector<std::string>& argv) -> sys::ProcResult {
    throw std::system_error(ENOENT, std::generic_category(), "cannot run " + argv[0]);
  };
  EXPECT_EQ(ossvc::select_backend("linux", w.sys()).MANAGER, "process");
  // Other systems never ask.
  w.runs.clear();
  EXPECT_EQ(ossvc::select_backend("darwin", w.sys()).MANAGER, "launchd");
  EXPECT_TRUE(w.runs.empty());
}

TEST(SelectBackend, ProcessBackendIsThisPlatformsAndChosenOnce) {
  Recorder w = test_support::isolated();
  StandIns stand_ins{w};
  const ossvc::Backend& first = ossvc::backend(w.sys());
  EXPECT_EQ(&first, &ossvc::backend(w.sys()));
  EXPECT_EQ(first.LABEL, ossvc::select_backend(ossvc::platform_name(), w.sys()).LABEL);
#ifdef __linux__
  EXPECT_EQ(ossvc::platform_name(), "linux");
  EXPECT_EQ(first.LABEL, "tandrel-bridge");
#endif
}

TEST(WindowsBackend, DataDirFromLocalAppDataElseHome) {
  TempDir home;
  Recorder w = test_support::isolated();
  w.env["HOME"] = home.path().string();
  ossvc::Backend b = ossvc::windows_backend();

  w.env["LOCALAPPDATA"] = "/profiles/u/Local";
  EXPECT_EQ(b.data_dir(w.sys()), fs::path("/profiles/u/Local") / "tandrel");
  EXPECT_EQ(b.service_file(w.sys()),
            fs::path("/profiles/u/Local") / "tandrel" / "tandrel-bridge.xml");

  for (bool set_empty : {true, false}) {
    if (set_empty) {
      w.env["LOCALAPPDATA"] = "";
    } else {
      w.env.erase("LOCALAPPDATA");
    }
    EXPECT_EQ(b.data_dir(w.sys()), home.path() / "AppData" / "Local" / "tandrel") << set_empty;
  }
}

TEST(WindowsBackend, RefusesServiceWorkAndRunsNothing) {
  TempDir home;
  Recorder w = test_support::isolated();
  StandIns stand_ins{w};
  w.env["HOME"] = home.path().string();
  ossvc::Backend b = ossvc::windows_backend();
  const std::string message = "Windows service install not implemented yet";
  EXPECT_EQ(
      error_of<std::runtime_error>([&] {
        b.install_service(w.sys(), "/a/tandrel-link.exe", {{"A", "1"}}, "/a", "/a/bridge.log");
      }),
      message);
  EXPECT_EQ(error_of<std::runtime_error>([&] { b.reload_service(w.sys()); }), message);
  EXPECT_FALSE(b.service_loaded(w.sys()));
  b.dequarantine(w.sys(), home.path());
  EXPECT_TRUE(stand_ins.calls().empty());
  EXPECT_TRUE(fs::is_empty(home.path()));
}
