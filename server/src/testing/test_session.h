#pragma once
// For tests: a session over a pipe, fed lines by the test, with the answers kept, and a
// tool that asks the client a question.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/session.h"

namespace test_support {

// A session over a pipe: the test writes lines into it and reads the answers back.
class SessionHarness {
 public:
  explicit SessionHarness(std::vector<mcp::Tool> tools, double elicit_timeout_seconds = 120)
      : tools_(std::move(tools)) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    mcp::SessionOptions opts;
    opts.in_fd = read_fd_;
    opts.drain_seconds = 5;
    opts.elicit_timeout_seconds = elicit_timeout_seconds;
    opts.write_line = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    };
    thread_ = std::thread([this, opts] {
      drained_ = mcp::serve(tools_, {"whatsapp", "1.2.3", "", ""}, sys::real(), opts);
    });
  }
  ~SessionHarness() {
    close_input();
    thread_.join();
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
  bool drained() const { return drained_; }

 private:
  std::vector<mcp::Tool> tools_;
  int read_fd_ = -1, write_fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::thread thread_;
  std::atomic<bool> drained_{false};
};

inline const char* status_name(mcp::ElicitReply::Status s) {
  using Status = mcp::ElicitReply::Status;
  switch (s) {
    case Status::answered:
      return "answered";
    case Status::error:
      return "error";
    case Status::unsupported:
      return "unsupported";
    case Status::closed:
      return "closed";
    case Status::cancelled:
      return "cancelled";
    case Status::timed_out:
      return "timed_out";
  }
  return "?";
}

// A tool "ask" that asks the question in its "text" argument and answers what came back:
// {"status": the reply's status by name, "result", "error"}. It also keeps the replies by
// question, for calls whose answer never reaches the client.
struct Asker {
  std::mutex mu;
  std::map<std::string, mcp::ElicitReply> replies;

  mcp::Tool tool() {
    return {.name = "ask",
            .title = "Ask",
            .description = "Asks.",
            .params = {{"text", mcp::ParamType::String, std::nullopt, ""}},
            .annotations = {},
            .handler = [this](const mcp::json& args, mcp::CallContext& ctx) -> mcp::Result {
              std::string text = args["text"].get<std::string>();
              mcp::ElicitReply r = ctx.elicit(text, mcp::json{{"type", "object"}});
              {
                std::lock_guard<std::mutex> lock(mu);
                replies[text] = r;
              }
              return mcp::Json{mcp::json{
                  {"status", status_name(r.status)}, {"result", r.result}, {"error", r.error}}};
            }};
  }
  std::optional<mcp::ElicitReply> reply(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = replies.find(text);
    if (it == replies.end()) return std::nullopt;
    return it->second;
  }
};

// What a tool answered, from the text of a tools/call result line.
inline mcp::json tool_answer(const mcp::json& line) {
  return mcp::json::parse(line["result"]["content"][0]["text"].get<std::string>());
}

}  // namespace test_support
