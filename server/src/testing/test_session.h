#pragma once
// For tests: a session over a pipe, fed lines by the test, with the answers kept, on a
// clock the test can move forward.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mcp/session.h"
#include "sys/sys.h"

namespace test_support {

// A session over a pipe: the test writes lines into it and reads the answers back. Its
// clock is the real one plus what the test added with advance_clock: read by the session's
// threads while the test moves it, and still running, so every wait of the session stays
// bounded in real time even when a test never moves it.
class SessionHarness {
 public:
  SessionHarness(std::vector<mcp::Tool> tools, double elicit_timeout_seconds,
                 std::shared_ptr<const mcp::EventSource> events)
      : SessionHarness(std::move(tools), elicit_timeout_seconds, {}, std::move(events)) {}
  explicit SessionHarness(std::vector<mcp::Tool> tools, double elicit_timeout_seconds = 120,
                          std::vector<mcp::View> views = {},
                          std::shared_ptr<const mcp::EventSource> events = nullptr,
                          std::function<std::string_view(bool, bool)> written_tool_list = {},
                          std::shared_ptr<const mcp::Channel> channel = nullptr)
      : SessionHarness(table_of(std::move(tools)), elicit_timeout_seconds, std::move(views),
                       std::move(events), std::move(written_tool_list), std::move(channel)) {}
  SessionHarness(mcp::ToolTable tools, double elicit_timeout_seconds, std::vector<mcp::View> views,
                 std::shared_ptr<const mcp::EventSource> events,
                 std::function<std::string_view(bool, bool)> written_tool_list,
                 std::shared_ptr<const mcp::Channel> channel)
      : tools_(std::move(tools)), sys_(sys::real()) {
    sys_.monotonic_now = [this] { return sys::real().monotonic_now() + clock_offset_.load(); };
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    mcp::SessionOptions opts;
    opts.in_fd = read_fd_;
    opts.drain_seconds = 5;
    opts.elicit_timeout_seconds = elicit_timeout_seconds;
    if (!views.empty()) opts.views = [views = std::move(views)] { return views; };
    if (events) opts.events = [events] { return events; };
    if (channel) opts.channel = [channel] { return channel; };
    opts.written_tool_list = std::move(written_tool_list);
    opts.write_line = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    };
    thread_ = std::thread([this, opts] {
      drained_ = mcp::serve([this] { return tools_; }, {"whatsapp", "1.2.3", "", ""}, sys_, opts);
    });
  }
  ~SessionHarness() {
    join();
    close(read_fd_);
  }
  void send(const std::string& line) {
    std::string data = line + "\n";
    ASSERT_EQ(write(write_fd_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  void close_input() {
    if (write_fd_ >= 0) close(write_fd_);
    write_fd_ = -1;
  }
  // Waits (bounded) until `n` lines were written and returns them.
  std::vector<mcp::json> wait_for(std::size_t n, double seconds = 10) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return lines_.size() >= n; });
    std::vector<mcp::json> out;
    for (const auto& l : lines_) {
      EXPECT_EQ(l.find('\n'), std::string::npos) << "a message must be one line";
      out.push_back(mcp::json::parse(l));
    }
    return out;
  }
  // The lines written so far, as written.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Closes the input and waits for the session to return: every line it writes is written.
  void join() {
    close_input();
    if (thread_.joinable()) thread_.join();
  }
  bool drained() const { return drained_; }
  // Moves the session's clock on; a waiting question sees it within its next slice.
  void advance_clock(double seconds) { clock_offset_.store(clock_offset_.load() + seconds); }

 private:
  static mcp::ToolTable table_of(std::vector<mcp::Tool> tools) {
    mcp::ToolTable table;
    for (mcp::Tool& t : tools) {
      std::string name = t.name;
      table.push_back(
          {std::move(name), [t = std::move(t)] { return std::optional<mcp::Tool>(t); }});
    }
    return table;
  }
  mcp::ToolTable tools_;
  std::atomic<double> clock_offset_{0};
  sys::Sys sys_;
  int read_fd_ = -1, write_fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::thread thread_;
  std::atomic<bool> drained_{false};
};

}  // namespace test_support
