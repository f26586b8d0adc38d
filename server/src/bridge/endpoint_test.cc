#include "bridge/endpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "testing/fake_bridge.h"
#include "testing/recorder.h"

namespace bridge {
namespace {

TEST(ReadRuntimePort, ConvertsThePortMember) {
  struct Case {
    const char* runtime_json;
    int port;
  } cases[] = {
      {R"({"port": 812})", 812},
      {R"({"port": "812"})", 812},
      {R"({"port": " +812 \n"})", 812},
      {R"({"port": "-5"})", -5},
      {R"({"port": 812.9})", 812},
      {R"({"port": -3.7})", -3},
      {R"({"port": true})", 1},
      {R"({"port": 40000, "token": "t"})", 40000},
      // False values count as absent.
      {R"({"port": 0})", 0},
      {R"({"port": null})", 0},
      {R"({"port": false})", 0},
      {R"({"port": ""})", 0},
      {R"({"port": 0.4})", 0},
      {R"({"port": []})", 0},
      {R"({})", 0},
      {R"({"pid": 812})", 0},
      // Values that do not convert.
      {R"({"port": "8o80"})", 0},
      {R"({"port": "80 80"})", 0},
      {R"({"port": "0x50"})", 0},
      {R"({"port": "+"})", 0},
      {R"({"port": "   "})", 0},
      {R"({"port": "81.5"})", 0},
      {R"({"port": [8080]})", 0},
      {R"({"port": {"n": 8080}})", 0},
      {R"({"port": "99999999999"})", 0},
      {R"({"port": 1e20})", 0},
      // Files that are not a JSON object.
      {R"({"port": 81)", 0},
      {"", 0},
      {R"([{"port": 812}])", 0},
      {"812", 0},
      {R"("812")", 0},
  };
  test_support::StoreDir store;
  for (const auto& c : cases) {
    store.write_runtime(c.runtime_json);
    EXPECT_EQ(_read_runtime_port(), c.port) << c.runtime_json;
  }
}

TEST(ReadRuntimePort, NoFileIsZero) {
  test_support::StoreDir store;
  EXPECT_EQ(_read_runtime_port(), 0);
}

// Only a regular file within the size limit is read; anything else reads as "nothing
// published", at once: a FIFO without a writer would block a plain open for ever, and
// /dev/zero would be read without end.
TEST(ReadRuntime, RefusesWhatIsNotASmallRegularFile) {
  namespace fs = std::filesystem;
  const std::string valid = R"({"port": 1234})";
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    int port;
  } cases[] = {
      {"exactly the size limit",
       [&](const fs::path& p) {
         std::ofstream(p) << valid << std::string(MAX_RUNTIME_BYTES - valid.size(), ' ');
       },
       1234},
      {"one byte over the size limit",
       [&](const fs::path& p) {
         std::ofstream(p) << valid << std::string(MAX_RUNTIME_BYTES + 1 - valid.size(), ' ');
       },
       0},
      {"a sparse 4 GB file",
       [&](const fs::path& p) {
         std::ofstream(p) << valid;
         fs::resize_file(p, 4ull << 30);
       },
       0},
      {"a symbolic link to /dev/zero",
       [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, 0},
      {"a FIFO without a writer", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       0},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, 0},
      {"a symbolic link to a valid file",
       [&](const fs::path& p) {
         std::ofstream(p.string() + ".real") << valid;
         fs::create_symlink(p.string() + ".real", p);
       },
       1234},
  };
  for (const auto& c : cases) {
    test_support::StoreDir store;
    c.make(fs::path(store.path()) / "runtime.json");
    EXPECT_EQ(_read_runtime().port, c.port) << c.name;
  }
}

TEST(ReadRuntime, TakesOnlyATextTokenOfVisibleCharacters) {
  struct Case {
    const char* runtime_json;
    const char* token;
  } cases[] = {
      {R"({"port": 812, "token": "s3cr3t-AZ_09"})", "s3cr3t-AZ_09"},
      {R"({"port": 812})", ""},
      {R"({"port": 812, "token": 12345})", ""},
      {R"({"port": 812, "token": null})", ""},
      {R"({"port": 812, "token": "abc\r\nX-Injected: 1"})", ""},
      {R"({"port": 812, "token": "two words"})", ""},
  };
  test_support::StoreDir store;
  for (const auto& c : cases) {
    store.write_runtime(c.runtime_json);
    EXPECT_EQ(_read_runtime().token, c.token) << c.runtime_json;
  }
}

TEST(BridgeUrl, PublishedPortAtOnce) {
  test_support::StoreDir store;
  store.publish(812);
  test_support::Recorder rec;
  sys::Sys s = rec.sys();
  EXPECT_EQ(bridge_url(s, "status"), "http://127.0.0.1:812/api/status");
  EXPECT_TRUE(rec.sleeps.empty());
}

TEST(BridgeUrl, PathJoining) {
  struct Case {
    const char* path;
    const char* url;
  } cases[] = {
      {"send", "http://127.0.0.1:812/api/send"},
      {"/send", "http://127.0.0.1:812/api/send"},
      {"///send", "http://127.0.0.1:812/api/send"},
      {"send/", "http://127.0.0.1:812/api/send/"},
      {"", "http://127.0.0.1:812/api"},
      {"/", "http://127.0.0.1:812/api/"},
  };
  test_support::StoreDir store;
  store.publish(812);
  test_support::Recorder rec;
  sys::Sys s = rec.sys();
  for (const auto& c : cases) EXPECT_EQ(bridge_url(s, c.path), c.url) << '"' << c.path << '"';
}

TEST(BridgeUrl, ReadsThePortAfreshEveryTime) {
  test_support::StoreDir store;
  test_support::Recorder rec;
  sys::Sys s = rec.sys();
  store.publish(812);
  EXPECT_EQ(bridge_url(s, "send"), "http://127.0.0.1:812/api/send");
  store.publish(813);
  EXPECT_EQ(bridge_url(s, "send"), "http://127.0.0.1:813/api/send");
}

TEST(BridgePort, WaitsInQuarterSecondPollsThenFallsBack) {
  struct Case {
    double wait;
    size_t polls;
  } cases[] = {
      {5.0, 20}, {0.6, 3}, {0.25, 1}, {0.0, 0}, {-1.0, 0},
  };
  test_support::StoreDir store;
  for (const auto& c : cases) {
    test_support::Recorder rec;
    sys::Sys s = rec.sys();
    EXPECT_EQ(_bridge_endpoint(s, c.wait).port, 8080) << "wait " << c.wait;
    EXPECT_EQ(rec.sleeps, std::vector<double>(c.polls, 0.25)) << "wait " << c.wait;
  }
}

TEST(BridgePort, ZeroPortCountsAsAbsentForTheWholeWait) {
  test_support::StoreDir store;
  store.write_runtime(R"({"port": 0, "token": "t"})");
  test_support::Recorder rec;
  sys::Sys s = rec.sys();
  Endpoint ep = _bridge_endpoint(s, 5.0);
  EXPECT_EQ(ep.port, 8080);
  EXPECT_EQ(ep.token, "");
  EXPECT_EQ(rec.sleeps.size(), 20u);
}

TEST(BridgePort, FileAppearingDuringTheWaitIsTakenAtTheNextPoll) {
  test_support::StoreDir store;
  test_support::Recorder rec;
  // Half-written first, then complete: the half-written file must not end the wait.
  rec.on_sleep = [&](size_t n) {
    if (n == 2) store.write_runtime(R"({"port": 9)");
    if (n == 4) store.publish(9123, "tok");
  };
  sys::Sys s = rec.sys();
  Endpoint ep = _bridge_endpoint(s, 5.0);
  EXPECT_EQ(ep.port, 9123);
  EXPECT_EQ(ep.token, "tok");
  EXPECT_EQ(rec.sleeps, std::vector<double>(4, 0.25));
}

// The real clock and real sleeps; the file is written by another thread once the wait has
// begun its first sleep, so it appears while the wait runs.
TEST(BridgePort, RealClockPicksUpAFileWrittenDuringTheWait) {
  test_support::StoreDir store;
  std::promise<void> sleeping;
  std::once_flag first;
  sys::Sys s = sys::real();
  s.sleep = [&](double seconds) {
    std::call_once(first, [&] { sleeping.set_value(); });
    sys::real().sleep(seconds);
  };
  std::thread writer([&] {
    if (sleeping.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready)
      store.publish(9321);
  });
  int port = _bridge_port(s, 5.0);
  writer.join();
  EXPECT_EQ(port, 9321);
}

}  // namespace
}  // namespace bridge
