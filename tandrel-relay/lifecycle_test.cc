// The relay as a process: what it publishes, how it ends, and the anchor watchdog that
// uninstalls it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "sys/os.h"
#include "tandrel-relay/testing/relay_process.h"

namespace relay_test {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

bool port_accepts(int port) {
  int fd = sys::os::socket_cloexec(AF_INET, SOCK_STREAM);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

int free_port() {
  int fd = sys::os::socket_cloexec(AF_INET, SOCK_STREAM);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class LifecycleTest : public RelayTest {};

TEST_F(LifecycleTest, RuntimeFileIsPublishedWholeAndPrivate) {
  // Watch the store from before the relay starts: runtime.json must appear only by a
  // rename (never be created, written or truncated in place), so no reader sees a part.
  ASSERT_TRUE(fs::create_directories(store));
  fs::permissions(store, fs::perms::owner_all);
  int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(
      inotify_add_watch(in, store.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO),
      0);
  launch(false);

  std::vector<uint32_t> events;
  char buf[65536];
  for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if (e->len > 0 && std::string(e->name) == "runtime.json") events.push_back(e->mask);
      p += sizeof(inotify_event) + e->len;
    }
  }
  close(in);
  EXPECT_EQ(events, std::vector<uint32_t>{IN_MOVED_TO});

  EXPECT_EQ(mode_of(store / "runtime.json"), 0600u);
  auto j = nlohmann::json::parse(read_file(store / "runtime.json"));
  EXPECT_EQ(j["port"], relay.port);
  EXPECT_EQ(j["token"].get<std::string>().size(), 64u);
  EXPECT_TRUE(port_accepts(relay.port));
  // No temporary file is left beside it.
  for (auto& e : fs::directory_iterator(store)) {
    EXPECT_NE(e.path().filename().string().rfind(".runtime.json", 0), 0u) << e.path();
  }
}

TEST_F(LifecycleTest, CreatesAPrivateStoreAndKeepsAnExistingHistory) {
  // A store the relay creates is private to the user.
  launch(false);
  EXPECT_EQ(mode_of(store), 0700u);
  EXPECT_EQ(stop(relay), 0);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((store / "messages.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db,
                   "INSERT INTO chats VALUES ('4915112345678@s.whatsapp.net', 'Anna', "
                   "'2024-03-01 09:00:00+00:00');"
                   "INSERT INTO messages VALUES ('OLD1', '4915112345678@s.whatsapp.net', "
                   "'4915112345678', 'from before', '2024-03-01 09:00:00+00:00', 0, NULL, NULL)",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  relay = start(store, tmp.path());
  ASSERT_GT(relay.port, 0);
  EXPECT_EQ(query(store, "SELECT id, content FROM messages"),
            std::vector<std::string>{"OLD1|from before"});
  EXPECT_EQ(query(store, "SELECT name FROM chats"), std::vector<std::string>{"Anna"});
}

// Whatever made messages.db (the server's first call creates it empty under the user's
// umask), the relay keeps it and its side files private, and in WAL mode.
TEST(StoreFile, PrivateAndInWalModeWhateverMadeIt) {
  const struct {
    const char* name;
    std::vector<const char*> made_0644;  // files present before the relay starts
  } cases[] = {
      {"no store yet", {}},
      {"an empty messages.db", {"messages.db"}},
      {"an empty messages.db with side files",
       {"messages.db", "messages.db-wal", "messages.db-shm"}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    fs::path store = tmp.path() / "store";
    fs::create_directories(store);
    fs::permissions(store, fs::perms::owner_all);
    for (const char* name : c.made_0644) {
      std::ofstream(store / name).close();
      fs::permissions(store / name, static_cast<fs::perms>(0644));
    }
    Relay relay = start(store, tmp.path());
    StopAtEnd stop_at_end{relay};
    ASSERT_GT(relay.port, 0) << c.name;
    EXPECT_EQ(mode_of(store / "messages.db"), 0600u) << c.name;
    for (const char* side : {"messages.db-wal", "messages.db-shm"}) {
      // SQLite may remove the side files when the last connection closes.
      if (fs::exists(store / side)) {
        EXPECT_EQ(mode_of(store / side), 0600u) << c.name << " " << side;
      }
    }
    EXPECT_EQ(query(store, "PRAGMA journal_mode"), std::vector<std::string>{"wal"}) << c.name;
  }
}

TEST_F(LifecycleTest, TerminationSignalsEndItCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    relay = start(store, tmp.path());
    ASSERT_GT(relay.port, 0);
    int port = relay.port;
    EXPECT_EQ(stop(relay, sig), 0);
    EXPECT_FALSE(fs::exists(store / "runtime.json"));
    EXPECT_FALSE(port_accepts(port));
  }
}

TEST_F(LifecycleTest, ListensOnThePortItIsGiven) {
  int port = free_port();
  launch(false, {.args = {"--port", std::to_string(port)}});
  EXPECT_EQ(relay.port, port);
  EXPECT_TRUE(client(relay).get("/api/status"));
}

TEST_F(LifecycleTest, APortInUseEndsStartUpWithoutPublishing) {
  launch(false);
  fs::path other = tmp.path() / "other-store";
  Relay second = start(other, tmp.path() / "second",
                       {.args = {"--port", std::to_string(relay.port)}, .wait_for_runtime = false});
  StopAtEnd guard{second};
  EXPECT_EQ(wait_exit(second, 10), 1);
  EXPECT_FALSE(fs::exists(other / "runtime.json"));
  EXPECT_NE(read_file(second.log).find("cannot listen on 127.0.0.1:"), std::string::npos);
}

TEST_F(LifecycleTest, ASecondRelayOnTheSameStoreIsRefused) {
  launch(false);
  std::string published = read_file(store / "runtime.json");
  Relay second = start(store, tmp.path() / "second", {.wait_for_runtime = false});
  StopAtEnd guard{second};
  EXPECT_EQ(wait_exit(second, 10), 1);
  EXPECT_EQ(read_file(store / "runtime.json"), published);
  EXPECT_TRUE(client(relay).get("/api/status"));
}

TEST_F(LifecycleTest, CommandLineMistakesAreUsageErrors) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--port", "70000"},
                                        {"--port"},
                                        {"--bogus"},
                                        {"--watchdog-interval", "0"}}) {
    Relay r = start(store, tmp.path(), {.args = args, .wait_for_runtime = false});
    StopAtEnd guard{r};
    EXPECT_EQ(wait_exit(r, 10), 2) << args[0];
  }
  EXPECT_FALSE(fs::exists(store)) << "a usage error must not touch the store";
}

// The watchdog, with a stand-in for systemctl that records its arguments.
class WatchdogTest : public RelayTest {
 protected:
  void SetUp() override {
    fs::create_directories(bin);
    std::ofstream(bin / "systemctl") << "#!/bin/sh\necho \"$@\" >> '" << calls.string() << "'\n";
    fs::permissions(bin / "systemctl", fs::perms::owner_all);
    fs::create_directories(app_dir / "bin");
    fs::copy_file(TANDREL_LINK_PATH, installed);
    fs::create_directories(service_file.parent_path());
    std::ofstream(service_file) << "[Unit]\n";
    fs::create_directories(anchor);
  }

  Options options(const fs::path& executable) {
    return {.args = {"--watchdog-interval", "0.1"},
            .env = {{"WHATSAPP_APP_DIR", app_dir.string()},
                    {"WHATSAPP_ANCHOR", anchor.string()},
                    {"WHATSAPP_SERVICE_FILE", service_file.string()},
                    {"WHATSAPP_LABEL", "tandrel-bridge"}},
            .executable = executable,
            .path_prefix = bin.string()};
  }

  std::vector<std::string> recorded() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(calls));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path bin = tmp.path() / "stand-ins";
  fs::path calls = tmp.path() / "systemctl.calls";
  fs::path app_dir = tmp.path() / "app";
  fs::path installed = app_dir / "bin" / "tandrel-link";
  fs::path service_file = tmp.path() / "xdg-config" / "systemd" / "user" / "tandrel-bridge.service";
  fs::path anchor = tmp.path() / "bundle";
};

TEST_F(WatchdogTest, AGoneAnchorRemovesServiceAndExecutableButNotTheHistory) {
  launch(true, options(installed));
  fs::remove_all(anchor);
  ASSERT_EQ(wait_exit(relay, 15), 0) << read_file(relay.log);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"--user --no-block disable --now tandrel-bridge",
                                                  "--user daemon-reload"}));
  EXPECT_FALSE(fs::exists(service_file));
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_FALSE(fs::exists(store / "runtime.json"));
  EXPECT_TRUE(fs::exists(store / "messages.db"));
  EXPECT_TRUE(fs::exists(store / "whatsapp.db"));
}

TEST_F(WatchdogTest, TheStoresAnchorFileOutranksTheEnvironment) {
  // The server rewrites the anchor file on every start; a stale WHATSAPP_ANCHOR naming a
  // vanished path must not uninstall a bridge whose current anchor exists.
  fs::create_directories(store);
  fs::path current = tmp.path() / "current-bundle";
  fs::create_directories(current);
  std::ofstream(store / "anchor") << current.string();
  fs::remove_all(anchor);
  launch(false, options(installed));
  // Each check puts back a removed qr.png before it looks at the anchor: three puts seen
  // mean two whole checks passed, as many as a gone anchor needs, and the bridge stayed.
  for (int check = 0; check < 3; ++check) {
    fs::remove(store / "qr.png");
    ASSERT_TRUE(eventually([&] { return fs::exists(store / "qr.png"); })) << read_file(relay.log);
  }
  EXPECT_FALSE(wait_exit(relay, 0)) << read_file(relay.log);
  EXPECT_TRUE(fs::exists(service_file));
  EXPECT_TRUE(recorded().empty());

  // Once the anchor the file names goes, the bridge goes.
  fs::remove_all(current);
  EXPECT_EQ(wait_exit(relay, 15), 0);
  EXPECT_FALSE(fs::exists(installed));
}

TEST_F(WatchdogTest, AnExecutableOutsideTheApplicationDirectoryIsKept) {
  fs::path elsewhere = tmp.path() / "build" / "tandrel-link";
  fs::create_directories(elsewhere.parent_path());
  fs::copy_file(TANDREL_LINK_PATH, elsewhere);
  launch(false, options(elsewhere));
  fs::remove_all(anchor);
  ASSERT_EQ(wait_exit(relay, 15), 0);
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_FALSE(fs::exists(service_file));
  EXPECT_EQ(recorded().size(), 2u);
}

}  // namespace
}  // namespace relay_test

namespace relay_test {
namespace {

TEST_F(LifecycleTest, SeedsADemoHistoryOnceWithDownloadableMedia) {
  launch(false, {.args = {"--seed-demo"}});
  auto status = client(relay).get("/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(nlohmann::json::parse(status->body)["logged_in"], true);
  auto counts = query(store,
                      "SELECT (SELECT count(*) FROM chats), (SELECT count(*) FROM messages), "
                      "(SELECT count(*) FROM messages WHERE media_type IS NOT NULL), "
                      "(SELECT count(*) FROM chats WHERE jid LIKE '%@g.us')");
  ASSERT_EQ(counts.size(), 1u);
  int chats = 0, messages = 0, media = 0, groups = 0;
  ASSERT_EQ(sscanf(counts[0].c_str(), "%d|%d|%d|%d", &chats, &messages, &media, &groups), 4);
  EXPECT_GE(chats, 5);
  EXPECT_GE(groups, 2);
  EXPECT_GE(messages, 200);
  EXPECT_GE(media, 3);

  // Every media message of the demo downloads to real bytes.
  for (const std::string& row :
       query(store, "SELECT id || '|' || chat_jid FROM messages WHERE media_type IS NOT NULL")) {
    auto bar = row.find('|');
    auto res = client(relay).post(
        "/api/download",
        nlohmann::json{{"message_id", row.substr(0, bar)}, {"chat_jid", row.substr(bar + 1)}}
            .dump(),
        "application/json");
    ASSERT_TRUE(res);
    auto j = nlohmann::json::parse(res->body);
    ASSERT_EQ(j["success"], true) << row << ": " << j;
    EXPECT_GT(fs::file_size(j["path"].get<std::string>()), 0u) << row;
  }

  // Seeding again leaves the history as it is.
  EXPECT_EQ(stop(relay), 0);
  launch(false, {.args = {"--seed-demo"}});
  EXPECT_EQ(query(store, "SELECT count(*) FROM messages"),
            std::vector<std::string>{std::to_string(messages)});
}

}  // namespace
}  // namespace relay_test
