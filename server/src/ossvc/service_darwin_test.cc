/*
 * Checks the launchd backend against a home directory inside a temporary tree, with launchctl and
 * xattr runs recorded and answered with statuses each test sets. The fixture builds the paths and
 * environment every test passes to install_service, and expected_xml gives the exact text a fresh
 * install writes. The tests cover where the files go, when the property list is rewritten or left
 * alone, which values are refused, and the launchctl sequence reload_service runs and polls.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "ossvc/select.h"
#include "sys/files.h"
#include "testing/stand_ins.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;
using test_support::Recorder;
using test_support::stamp;
using test_support::StandIns;
using test_support::TempDir;

namespace {

class LaunchdBackend : public ::testing::Test {
 protected:
  // HOME points into the temporary tree, so every path the backend derives from the home lands
  // there, and app is exactly what data_dir should return under that home. The environment holds a
  // value with &, < and > to exercise XML escaping, and a PATH that the backend must replace with
  // its own.
  LaunchdBackend() {
    home = root.path() / "home";
    fs::create_directories(home);
    world.env["HOME"] = home.string();
    app = home / "Library" / "Application Support" / "tandrel";
    program = app / "bin" / "tandrel-link";
    store = app / "store";
    log = app / "bridge.log";
    env = {
        {"WHATSAPP_DB_DIR", store.string()},
        {"WHATSAPP_ANCHOR", "/Applications/a&b <c>"},
        {"PATH", "/mine"},
        {"WHATSAPP_LABEL", "com.tandrel.bridge"},
    };
  }

  // The path _service_file should yield: LaunchAgents under the test home, with the file named
  // after the label.
  fs::path plist_file() const {
    return home / "Library" / "LaunchAgents" / "com.tandrel.bridge.plist";
  }
  bool install() { return backend.install_service(world.sys(), program, env, store, log); }
  // An absent file reads as <missing>, so a comparison against expected text fails visibly instead
  // of matching an empty string.
  std::string plist_text() const { return sys::read_file(plist_file()).value_or("<missing>"); }
  // Binary mode with truncation puts a fixture's bytes on disk exactly, which matters for the
  // binary property list.
  void write_plist(const std::string& text) const {
    fs::create_directories(plist_file().parent_path());
    std::ofstream(plist_file(), std::ios::binary | std::ios::trunc) << text;
  }
  // The job target reload_service builds from "gui/", the user id the isolated world reports, and
  // the label.
  std::string target() const { return "gui/501/com.tandrel.bridge"; }

  TempDir root;
  // world records each program run and each sleep; stand_ins replies to those runs with the
  // statuses and output a test scripts, so no real launchctl or xattr runs.
  Recorder world = test_support::isolated();
  StandIns stand_ins{world};
  ossvc::Backend backend = ossvc::launchd_backend();
  fs::path home, app, program, store, log;
  ossvc::Env env;
};

// The exact XML libplist writes for the fixture. Keys are sorted at both levels, PATH is the
// backend's own rather than /mine, and &, < and > are escaped. keep_alive=false builds a
// definition that differs in a single value.
std::string expected_xml(const std::string& program, const std::string& store,
                         const std::string& log, bool keep_alive = true) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>EnvironmentVariables</key>\n"
         "\t<dict>\n"
         "\t\t<key>PATH</key>\n"
         "\t\t<string>/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin</string>\n"
         "\t\t<key>WHATSAPP_ANCHOR</key>\n"
         "\t\t<string>/Applications/a&amp;b &lt;c&gt;</string>\n"
         "\t\t<key>WHATSAPP_DB_DIR</key>\n"
         "\t\t<string>" +
         store +
         "</string>\n"
         "\t\t<key>WHATSAPP_LABEL</key>\n"
         "\t\t<string>com.tandrel.bridge</string>\n"
         "\t</dict>\n"
         "\t<key>KeepAlive</key>\n"
         "\t<" +
         (keep_alive ? "true" : "false") +
         "/>\n"
         "\t<key>Label</key>\n"
         "\t<string>com.tandrel.bridge</string>\n"
         "\t<key>ProgramArguments</key>\n"
         "\t<array>\n"
         "\t\t<string>" +
         program +
         "</string>\n"
         "\t</array>\n"
         "\t<key>RunAtLoad</key>\n"
         "\t<true/>\n"
         "\t<key>StandardErrorPath</key>\n"
         "\t<string>" +
         log +
         "</string>\n"
         "\t<key>StandardOutPath</key>\n"
         "\t<string>" +
         log +
         "</string>\n"
         "\t<key>WorkingDirectory</key>\n"
         "\t<string>" +
         store +
         "</string>\n"
         "</dict>\n"
         "</plist>\n";
}

TEST_F(LaunchdBackend, PathsUnderTheHomeLibrary) {
  EXPECT_EQ(backend.data_dir(world.sys()), app);
  EXPECT_EQ(backend.service_file(world.sys()), plist_file());
  EXPECT_EQ(backend.bridge_exe_name, "tandrel-link");
  EXPECT_EQ(backend.LABEL, "com.tandrel.bridge");
}

// A fresh install writes the definition and returns true. Installing neither loads nor starts the
// job, so no command runs.
TEST_F(LaunchdBackend, WritesSortedXmlWithOurPathAndCallsNoLaunchctl) {
  EXPECT_TRUE(install());
  EXPECT_EQ(plist_text(), expected_xml(program.string(), store.string(), log.string()));
  EXPECT_TRUE(stand_ins.calls().empty());
}

// A second identical install returns false and leaves the file's stamp unchanged.
TEST_F(LaunchdBackend, SameDefinitionInAnyFormOrKeyOrderIsCurrent) {
  ASSERT_TRUE(install());
  auto before = stamp(plist_file());
  EXPECT_FALSE(install());
  EXPECT_EQ(stamp(plist_file()), before);

  // The same values with the keys in another order, in XML and in binary form.
  std::string xml = plist_text();
  // Moves the Label entry to the end of the top-level dict, so the keys are out of order while
  // every value stays the same.
  size_t label = xml.find("\t<key>Label</key>\n");
  size_t next = xml.find("\t<key>ProgramArguments</key>\n");
  std::string label_item = xml.substr(label, next - label);
  xml.erase(label, label_item.size());
  xml.insert(xml.find("</dict>\n</plist>"), label_item);
  fs::path xml_fixture = root.path() / "reordered.plist";
  fs::path bin_fixture = root.path() / "reordered.bin.plist";
  std::ofstream(xml_fixture, std::ios::binary) << xml;
  // plistutil runs for real to make the binary form, and the bplist00 prefix check below confirms
  // that it did.
  sys::ProcResult r = sys::real().run(
      {"plistutil", "-i", xml_fixture.string(), "-o", bin_fixture.string(), "-f", "bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string binary = sys::read_file(bin_fixture).value();
  ASSERT_EQ(binary.rfind("bplist00", 0), 0u) << "plistutil did not write a binary list";

  // Both forms parse to the same values as the desired dict, so _equal finds them current. install
  // returns false, and the file keeps its stamp and its exact bytes instead of being rewritten as
  // sorted XML.
  for (const std::string& fixture : {xml, binary}) {
    write_plist(fixture);
    auto written = stamp(plist_file());
    EXPECT_FALSE(install()) << fixture.substr(0, 8);
    EXPECT_EQ(stamp(plist_file()), written);
    EXPECT_EQ(plist_text(), fixture);
  }
}

TEST_F(LaunchdBackend, DifferentEditedOrCorruptDefinitionIsReplaced) {
  const std::string desired = expected_xml(program.string(), store.string(), log.string());
  std::string extra_key = desired;
  extra_key.insert(extra_key.find("\t<key>Label</key>"), "\t<key>Disabled</key>\n\t<true/>\n");
  std::string other_env = desired;
  // Replaces the seven characters a&amp;b, so exactly one environment value changes.
  other_env.replace(other_env.find("a&amp;b"), 7, "a&amp;x");
  // Each case must be replaced: a changed bool, an extra key (the dicts differ in size), a changed
  // environment value, a truncated file and a non-plist that do not parse, and an empty file,
  // which _current treats as missing.
  const std::string cases[] = {
      expected_xml(program.string(), store.string(), log.string(), /*keep_alive=*/false),
      extra_key,
      other_env,
      desired.substr(0, desired.size() / 2),
      "not a property list",
      "",
  };
  for (const std::string& current : cases) {
    write_plist(current);
    EXPECT_TRUE(install()) << current;
    EXPECT_EQ(plist_text(), desired);
  }
  // Replacing a definition is only a file write; loading it is left to reload_service.
  EXPECT_TRUE(stand_ins.calls().empty());
}

TEST_F(LaunchdBackend, RefusesTextThatWouldMakeAnUnreadableList) {
  // env[1] is WHATSAPP_ANCHOR. A control byte, a newline and a byte that is not UTF-8 are each
  // refused while the dict is built, before anything is written, so the file never appears.
  for (const char* anchor : {"/a\x01", "/a\nb", "/a\xff"}) {
    env[1].second = anchor;
    EXPECT_THROW(install(), std::runtime_error) << anchor;
  }
  EXPECT_FALSE(fs::exists(plist_file()));
}

TEST_F(LaunchdBackend, LoadedWhenListSucceeds) {
  static const struct {
    int status;
    bool loaded;
  } cases[] = {{0, true}, {113, false}, {1, false}};
  for (const auto& c : cases) {
    stand_ins.clear_calls();
    stand_ins.answer("launchctl-list", {c.status});
    EXPECT_EQ(backend.service_loaded(world.sys()), c.loaded) << c.status;
    EXPECT_EQ(stand_ins.calls(), std::vector<std::string>{"launchctl list com.tandrel.bridge"});
  }
  // When launchctl cannot start, service_loaded catches the error and answers false.
  // reload_service then goes on to bootout, and that start failure propagates as
  // std::system_error.
  sys::Sys broken = world.sys();
  broken.run = [](const std::vector<std::string>&) -> sys::ProcResult {
    throw std::system_error(ENOENT, std::generic_category(), "cannot run launchctl");
  };
  EXPECT_FALSE(backend.service_loaded(broken));
  EXPECT_THROW(backend.reload_service(broken), std::system_error);
}

TEST_F(LaunchdBackend, ReloadCommandsAndPolls) {
  const std::string list = "launchctl list com.tandrel.bridge";
  const std::string kickstart = "launchctl kickstart -k " + target();
  const std::string bootout = "launchctl bootout " + target();
  const std::string bootstrap = "launchctl bootstrap gui/501 " + plist_file().string();
  // When kickstart fails and the job never leaves, the poll asks list 40 times after bootout and
  // then bootstraps anyway.
  std::vector<std::string> still_there = {list, kickstart, bootout};
  for (int i = 0; i < 40; ++i) still_there.push_back(list);
  still_there.push_back(bootstrap);

  static const struct {
    const char* name;
    std::vector<int> list_statuses;
    int kickstart_status;
    size_t sleeps;
  } cases[] = {
      {"loaded, kickstart works", {0}, 0, 0},
      {"not loaded", {113}, 0, 0},
      {"kickstart fails, job gone after two polls", {0, 0, 0, 113}, 1, 2},
      {"kickstart fails, job never goes", {0}, 1, 40},
  };
  const std::vector<std::string> expected[] = {
      {list, kickstart},
      {list, bootout, list, bootstrap},
      {list, kickstart, bootout, list, list, list, bootstrap},
      still_there,
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    stand_ins.clear_calls();
    world.sleeps.clear();
    stand_ins.answer("launchctl-list", c.list_statuses);
    stand_ins.answer("launchctl-kickstart", {c.kickstart_status});
    // bootout and bootstrap exit nonzero in every case. reload_service never reads their statuses,
    // so the call sequences stay the same and nothing is thrown.
    stand_ins.answer("launchctl-bootout", {3});
    stand_ins.answer("launchctl-bootstrap", {5});
    backend.reload_service(world.sys());
    EXPECT_EQ(stand_ins.calls(), expected[i]) << c.name;
    // Each sleep is the 0.25-second poll interval, and the count equals the polls that still found
    // the job.
    EXPECT_EQ(world.sleeps, std::vector<double>(c.sleeps, 0.25)) << c.name;
  }
}

TEST_F(LaunchdBackend, DequarantineIgnoresXattrStatusButNotAMissingXattr) {
  // xattr exits 1, as it does for a file without the mark, and dequarantine ignores that status.
  // Only a failure to start xattr escapes, as std::system_error.
  stand_ins.answer("xattr-com.apple.quarantine", {1});
  backend.dequarantine(world.sys(), program);
  EXPECT_EQ(stand_ins.calls(),
            std::vector<std::string>{"xattr -dr com.apple.quarantine " + program.string()});
  sys::Sys broken = world.sys();
  broken.run = [](const std::vector<std::string>&) -> sys::ProcResult {
    throw std::system_error(ENOENT, std::generic_category(), "cannot run xattr");
  };
  EXPECT_THROW(backend.dequarantine(broken, program), std::system_error);
}

}  // namespace
