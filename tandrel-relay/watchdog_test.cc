/*
 * Checks the watchdog's decisions without running any command: the removal plan for each service
 * manager, and how the anchor path is chosen and judged gone, using a temporary directory for the
 * cases that touch the filesystem.
 */
#include "tandrel-relay/watchdog.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tandrel-relay/testing/relay_process.h"

namespace watchdog {
namespace {

namespace fs = std::filesystem;

// Renders each Step as one line so whole plans compare as string vectors: a command as "run ...",
// a removal as "remove ...", with " (ends us)" for may_end_us. Note-only steps are dropped, so the
// note about a kept executable never appears in an expected plan.
std::vector<std::string> describe(const std::vector<Step>& plan) {
  std::vector<std::string> out;
  for (const Step& s : plan) {
    std::string line;
    for (const auto& a : s.argv) line += (line.empty() ? "run " : " ") + a;
    // A removal replaces any command text built for the same step.
    if (!s.remove.empty()) line = "remove " + s.remove.string();
    if (line.empty()) continue;
    if (s.may_end_us) line += " (ends us)";
    out.push_back(line);
  }
  return out;
}

TEST(RemovalPlan, FollowsEachServiceManager) {
  // Each Installation is brace-initialised in field order: manager, label, uid, service_file,
  // executable, app_dir, and pid_file only in the process case. The look-alike case pins that
  // /opt/tandrel-old is not taken as lying below /opt/tandrel.
  static const struct {
    const char* name;
    Installation inst;
    std::vector<std::string> plan;
  } cases[] = {
      {"systemd: the stop is not waited for, since it waits for us",
       {ServiceManager::systemd, "tandrel-bridge", 1000, "/home/u/.config/systemd/user/t.service",
        "/home/u/.local/share/tandrel/bin/tandrel-link", "/home/u/.local/share/tandrel"},
       {"run systemctl --user --no-block disable --now tandrel-bridge",
        "remove /home/u/.config/systemd/user/t.service", "run systemctl --user daemon-reload",
        "remove /home/u/.local/share/tandrel/bin/tandrel-link"}},
      {"launchd: files first, since bootout ends us",
       {ServiceManager::launchd, "com.tandrel.bridge", 501,
        "/Users/u/Library/LaunchAgents/com.tandrel.bridge.plist",
        "/Users/u/Library/Application Support/tandrel/bin/tandrel-link",
        "/Users/u/Library/Application Support/tandrel"},
       {"remove /Users/u/Library/LaunchAgents/com.tandrel.bridge.plist",
        "remove /Users/u/Library/Application Support/tandrel/bin/tandrel-link",
        "run launchctl bootout gui/501/com.tandrel.bridge (ends us)"}},
      {"a plain process: its files only, and then it ends by itself",
       {ServiceManager::process, "tandrel-bridge", 1000,
        "/home/u/.local/share/tandrel/bridge-process.json",
        "/home/u/.local/share/tandrel/bin/tandrel-link", "/home/u/.local/share/tandrel",
        "/home/u/.local/share/tandrel/bridge.pid"},
       {"remove /home/u/.local/share/tandrel/bridge-process.json",
        "remove /home/u/.local/share/tandrel/bridge.pid",
        "remove /home/u/.local/share/tandrel/bin/tandrel-link"}},
      {"no service file given, executable outside the application directory",
       {ServiceManager::systemd, "tandrel-bridge", 1000, "", "/src/build/tandrel-link",
        "/home/u/.local/share/tandrel"},
       {"run systemctl --user --no-block disable --now tandrel-bridge",
        "run systemctl --user daemon-reload"}},
      {"no application directory given",
       {ServiceManager::launchd, "com.tandrel.bridge", 501, "", "/tmp/tandrel-link", ""},
       {"run launchctl bootout gui/501/com.tandrel.bridge (ends us)"}},
      {"a look-alike directory is not the application directory",
       {ServiceManager::systemd, "x", 1, "", "/opt/tandrel-old/bin/tandrel-link", "/opt/tandrel"},
       {"run systemctl --user --no-block disable --now x", "run systemctl --user daemon-reload"}},
  };
  // The case name is streamed into the failure message so a mismatch names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(describe(removal_plan(c.inst)), c.plan) << c.name;
}

TEST(AnchorPath, PrefersTheStoresAnchorFile) {
  test_support::TempDir tmp;
  // With neither a file nor an environment value there is nothing to watch.
  EXPECT_EQ(anchor_path(tmp.path(), ""), std::nullopt);
  EXPECT_EQ(anchor_path(tmp.path(), "/from/env"), fs::path("/from/env"));
  // Each temporary std::ofstream truncates the file and flushes when it is destroyed at the end of
  // the statement, so each check sees only the latest content.
  std::ofstream(tmp.path() / "anchor") << "/from/file\n";
  EXPECT_EQ(anchor_path(tmp.path(), "/from/env"), fs::path("/from/file"));
  std::ofstream(tmp.path() / "anchor") << "relative";
  // A relative value in the file resolves against the store directory.
  EXPECT_EQ(anchor_path(tmp.path(), ""), tmp.path() / "relative");
  // An empty file falls back to the environment value.
  std::ofstream(tmp.path() / "anchor") << "";
  EXPECT_EQ(anchor_path(tmp.path(), "/from/env"), fs::path("/from/env"));
}

TEST(AnchorGone, OnlyWhenCertainlyMissing) {
  test_support::TempDir tmp;
  // An existing directory is not gone.
  EXPECT_FALSE(anchor_gone(tmp.path()));
  EXPECT_TRUE(anchor_gone(tmp.path() / "missing"));
  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_TRUE(anchor_gone(tmp.path() / "file" / "below"));  // a parent that is not a directory
  // The link points at a missing path, so stat follows it and fails with ENOENT.
  fs::create_symlink(tmp.path() / "missing", tmp.path() / "dangling");
  EXPECT_TRUE(anchor_gone(tmp.path() / "dangling"));
}

}  // namespace
}  // namespace watchdog
