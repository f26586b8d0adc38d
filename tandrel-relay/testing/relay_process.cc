/*
 * Starts the tandrel-link executable as a child with posix_spawn, in an environment built here
 * rather than inherited. It waits for the child to publish its port and token in runtime.json
 * under the store, then stops and reaps it. Relay carries the pid, port, token and, once reaped,
 * the exit status. wait_exit and stop fill in that status a single time, and later calls return
 * the cached value. The pairing helpers read the /pair page with a client that has no token.
 * RelayTest joins all of this into a gtest fixture: launch starts the relay, and TearDown stops it
 * and checks its log for sanitizer reports.
 */
#include "tandrel-relay/testing/relay_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "sys/files.h"
#include "sys/os.h"
#include "tandrel-relay/account.h"
#include "testing/sql_rows.h"

namespace relay_test {
namespace {

namespace fs = std::filesystem;

// Steady-clock seconds as a double, so deadlines are not moved by changes to the wall clock.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// A missing or unreadable file reads as "", so callers parse empty text rather than handle an
// error.
std::string read_file(const fs::path& path) { return sys::read_file(path).value_or(""); }

// `done` runs before the deadline is checked, so it is called at least once even when `seconds` is
// 0.
bool eventually(const std::function<bool()>& done, double seconds) {
  double deadline = now() + seconds;
  while (true) {
    if (done()) return true;
    if (now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Relay start(const fs::path& store, const fs::path& home, const Options& options) {
  Relay r;
  fs::create_directories(home);
  r.store = store;
  r.log = home / "relay.log";
  // Nothing is inherited from the test's environment except the sanitizer variables below. Because
  // the map's entries are assigned in order, options.env is applied last and can override any of
  // them, PATH included.
  std::map<std::string, std::string> env = {
      {"HOME", (home / "home").string()},
      {"XDG_DATA_HOME", (home / "xdg-data").string()},
      {"XDG_CONFIG_HOME", (home / "xdg-config").string()},
      {"PATH", options.path_prefix + (options.path_prefix.empty() ? "" : ":") +
                   "/usr/local/bin:/usr/bin:/bin"},
      {"WHATSAPP_DB_DIR", store.string()},
  };
  // Sanitizer settings of a sanitized test run reach the relay too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argv point into env_strings and argv_strings, so those vectors must outlive the
  // posix_spawn call.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings = {options.executable.string()};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdin is /dev/null. stdout is appended to the log, and stderr is a duplicate of stdout, so
  // both go into one file. Because of O_APPEND, a second start with the same home adds to the same
  // log.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, r.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // posix_spawn (not posix_spawnp) does no PATH search, so `executable` must be a path to the
  // file.
  int rc = posix_spawn(&r.pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(rc);
    r.pid = -1;
    return r;
  }
  if (!options.wait_for_runtime) return r;

  fs::path runtime = store / "runtime.json";
  // Retries every 20 ms for 10 seconds. A runtime.json that is missing or still half written
  // parses as discarded and is tried again. port and token are overwritten on each attempt.
  bool published = eventually(
      [&] {
        auto j = nlohmann::json::parse(read_file(runtime), nullptr, false);
        if (j.is_discarded() || !j.is_object()) return false;
        r.port = j.value("port", 0);
        r.token = j.value("token", "");
        return r.port > 0;
      },
      10);
  // The Relay is still returned with its pid, and its port may be 0, so the caller can still stop
  // it.
  if (!published) {
    ADD_FAILURE() << "tandrel-link published no runtime.json; its log:\n" << read_file(r.log);
  }
  return r;
}

std::optional<int> wait_exit(Relay& r, double seconds) {
  if (r.exit_status) return r.exit_status;
  if (r.pid <= 0) return std::nullopt;
  double deadline = now() + seconds;
  while (true) {
    int wstatus = 0;
    pid_t done = waitpid(r.pid, &wstatus, WNOHANG);
    if (done == r.pid) {
      // A child ended by a signal reports 128 + that signal; SIGKILL (9) gives 137.
      r.exit_status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
      return r.exit_status;
    }
    // A waitpid error, such as a child already reaped elsewhere, gives up at once instead of
    // waiting out the deadline.
    if (done < 0 || now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<int> stop(Relay& r, int sig) {
  // A relay already reaped, or never started, gets no signal; the cached status (or nothing) is
  // returned.
  if (r.exit_status || r.pid <= 0) return r.exit_status;
  kill(r.pid, sig);
  if (auto status = wait_exit(r, 10)) return status;
  // The escalation still reaps the child, but it counts as a failure and returns nothing even when
  // SIGKILL ended it.
  kill(r.pid, SIGKILL);
  wait_exit(r, 10);
  ADD_FAILURE() << "tandrel-link did not stop within 10 seconds of signal " << sig;
  return std::nullopt;
}

Client client(const Relay& r, bool with_token) { return Client(r.port, with_token ? r.token : ""); }

// The code is the text between the marker and the next quote. With no closing quote, find returns
// npos and substr takes the rest of the page.
std::string offered_code(const Relay& r) {
  auto res = client(r, false).get("/pair");
  if (!res) return "";
  const std::string marker = "action=\"/pair?code=";
  auto at = res->body.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return res->body.substr(at, res->body.find('"', at) - at);
}

std::string page_token(const Relay& r) {
  auto page = client(r, false).get("/pair");
  if (!page) return "";
  const std::string marker = "name=\"token\" value=\"";
  const size_t at = page->body.find(marker);
  if (at == std::string::npos) return "";
  const size_t from = at + marker.size();
  return page->body.substr(from, page->body.find('"', from) - from);
}

// Success is only a 303 answer to the pairing POST.
bool pair(const Relay& r) {
  std::string code = offered_code(r);
  if (code.empty()) return false;
  auto res = client(r, false).post("/pair?code=" + code, "", "application/x-www-form-urlencoded");
  return res && res->status == 303;
}

std::vector<std::string> query(const fs::path& store, const std::string& sql) {
  return test_support::sql_rows(store / "messages.db", sql);
}

// A linked launch first makes a private store directory and writes a device store into it. A
// failing ASSERT here only returns from launch, so the caller continues.
void RelayTest::launch(bool linked, Options options) {
  if (linked) {
    ASSERT_TRUE(sys::make_private_dir(store));
    ASSERT_TRUE(account::write_device_store(store));
  }
  relay = start(store, tmp.path(), options);
  // Fails the test when wait_for_runtime was false, since the port then stays 0.
  ASSERT_GT(relay.port, 0);
}

void RelayTest::TearDown() {
  if (relay.pid > 0 && !relay.exit_status) {
    // Expects exit status 0 after SIGTERM. The log is attached so the reason for any other status
    // can be seen.
    EXPECT_EQ(stop(relay), 0) << read_file(relay.log);
  }
  // A sanitized relay reports in its log and may still exit normally.
  std::string log = read_file(relay.log);
  // Runs even when the relay exited earlier or never started; a missing log reads as "" and
  // passes.
  for (const char* report : {"Sanitizer", "runtime error:"}) {
    EXPECT_EQ(log.find(report), std::string::npos) << log;
  }
}

}  // namespace relay_test
