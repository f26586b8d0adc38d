#pragma once
// Test support: runs the real tandrel-link in a temporary store and talks to it over HTTP
// on 127.0.0.1. Every process started here is killed by its id and waited for.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tandrel-relay/testing/relay_client.h"
#include "testing/temp_dir.h"

namespace relay_test {

using test_support::TempDir;

struct Options {
  std::vector<std::string> args{};           // extra command-line arguments
  std::map<std::string, std::string> env{};  // added to (or replacing) the base environment
  std::filesystem::path executable = TANDREL_LINK_PATH;
  std::string path_prefix{};     // directories put before the standard PATH
  bool wait_for_runtime = true;  // wait for runtime.json before returning
};

struct Relay {
  pid_t pid = -1;
  std::filesystem::path store;
  std::filesystem::path log;  // standard output and error of the process
  int port = 0;
  std::string token;
  std::optional<int> exit_status;  // once reaped
};

// Starts tandrel-link on `store` with a minimal environment of its own (HOME and XDG
// directories inside `home`), standard output and error into `home`/relay.log. With
// wait_for_runtime, waits up to 10 seconds for runtime.json and fills port and token;
// a relay that does not publish fails the calling test.
Relay start(const std::filesystem::path& store, const std::filesystem::path& home,
            const Options& options = {});

// Waits up to `seconds` for the process to end; its exit status (128 + signal when killed).
std::optional<int> wait_exit(Relay& r, double seconds);

// Sends `sig`, waits up to 10 seconds, then kills it for good; the exit status.
std::optional<int> stop(Relay& r, int sig = SIGTERM);

// Stops a relay when the scope ends, however the test leaves it.
struct StopAtEnd {
  Relay& relay;
  ~StopAtEnd() { stop(relay); }
};

// Polls `done` every 20 ms for up to `seconds`; whether it became true.
bool eventually(const std::function<bool()>& done, double seconds = 10);

// A client for the relay with its token (unless `with_token` is false).
Client client(const Relay& r, bool with_token = true);

// Links the relay's account through its pairing page and action; whether it worked.
bool pair(const Relay& r);

// The one-time code the pairing page offers, or "" when none.
std::string offered_code(const Relay& r);

// The token the pairing page's forms carry, or "" when the page has none.
std::string page_token(const Relay& r);

// One SQL query on messages.db; the rows with "|" between columns.
std::vector<std::string> query(const std::filesystem::path& store, const std::string& sql);

std::string read_file(const std::filesystem::path& path);

// A relay per test in its own temporary store; stopped (and reaped) in teardown.
class RelayTest : public ::testing::Test {
 protected:
  // Starts the relay; `linked` gives it a device store first, as after an earlier pairing.
  void launch(bool linked, Options options = {});
  void TearDown() override;

  TempDir tmp;
  std::filesystem::path store = tmp.path() / "store";
  Relay relay;
};

}  // namespace relay_test
