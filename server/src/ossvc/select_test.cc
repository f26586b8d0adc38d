#include "ossvc/select.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "ossvc/stand_ins.h"

namespace fs = std::filesystem;
using ossvc::testing::StandIns;
using ossvc::testing::TempDir;
using ossvc::testing::World;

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
    try {
      ossvc::select_backend(platform);
      ADD_FAILURE() << "selected a backend for " << platform;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("unsupported platform: ") + platform);
    }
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
  World w;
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
  StandIns stand_ins;
  TempDir home;
  World w;
  w.env["HOME"] = home.path().string();
  ossvc::Backend b = ossvc::windows_backend();
  const std::string message = "Windows service install not implemented yet";
  try {
    b.install_service(w.sys(), "/a/tandrel-link.exe", {{"A", "1"}}, "/a", "/a/bridge.log");
    ADD_FAILURE() << "install_service did not fail";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), message);
  }
  try {
    b.reload_service(w.sys());
    ADD_FAILURE() << "reload_service did not fail";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), message);
  }
  EXPECT_FALSE(b.service_loaded(w.sys()));
  b.dequarantine(w.sys(), home.path());
  EXPECT_TRUE(stand_ins.calls().empty());
  EXPECT_TRUE(fs::is_empty(home.path()));
}
