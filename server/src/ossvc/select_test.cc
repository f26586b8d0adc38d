#include "ossvc/select.h"

#include <gtest/gtest.h>

#include <stdexcept>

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
  for (const auto& c : cases) {
    ossvc::Backend b = ossvc::select_backend(c.platform);
    EXPECT_EQ(b.LABEL, c.label) << c.platform;
    EXPECT_EQ(b.bridge_exe_name, c.exe) << c.platform;
  }
}

TEST(SelectBackend, RefusesOtherPlatforms) {
  for (const char* platform : {"freebsd", "sunos5", "Linux", "darwinx", ""}) {
    EXPECT_EQ(error_of<std::runtime_error>([&] { ossvc::select_backend(platform); }),
              std::string("unsupported platform: ") + platform)
        << platform;
  }
}

TEST(SelectBackend, ProcessBackendIsThisPlatformsAndChosenOnce) {
  const ossvc::Backend& first = ossvc::backend();
  EXPECT_EQ(&first, &ossvc::backend());
  EXPECT_EQ(first.LABEL, ossvc::select_backend(ossvc::platform_name()).LABEL);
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
