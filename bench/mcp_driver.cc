// tandrel-mcp-driver: starts an MCP server over pipes and times, from the spawn, the answers
// to initialize, tools/list and optionally one tools/call, the way a host starting the server
// for a conversation sees them. Used by the whole-process benchmarks, alone (--repeat) or
// under hyperfine (one run per invocation).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sys/os.h"

// Passed to posix_spawnp below, so the server inherits the driver's whole environment.
extern char** environ;

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Printed after every error that parse throws, below the error itself.
constexpr char USAGE[] =
    "usage: tandrel-mcp-driver [--until initialize|tools/list|call] [--call NAME ARGS_JSON]\n"
    "                          [--end kill|close] [--repeat N] [--timeout SECONDS] [--json]\n"
    "                          [--concurrent N]\n"
    "                          -- COMMAND [ARGS...]\n"
    "Starts COMMAND, speaks MCP to it over its standard input and output, and reports the\n"
    "milliseconds from the spawn to each answer.\n"
    "  --until STAGE   last request sent (default tools/list; call needs --call)\n"
    "  --end kill      kill the server once the last answer is in (default): its shutdown\n"
    "                  is not part of the figures\n"
    "  --end close     close its input and wait for it to exit, as a host does (needed when\n"
    "                  COMMAND is a wrapper such as /usr/bin/time that reports on exit)\n"
    "  --repeat N      start the server N times and print the median, mean, min and max\n"
    "  --timeout S     give up on an answer or an exit after S seconds (default 30)\n"
    "  --json          print the figures as one JSON object\n"
    "  --concurrent N  send the call N times at once and wait for every answer; tool errors\n"
    "                  are then expected, and a summary of the answers goes to stderr\n";

// The numbers order the stages: run_once compares against them to decide which requests to send,
// and main uses the value as the count of timed stages, so tools_list times two answers and call
// times three.
enum class Stage { initialize = 1, tools_list = 2, call = 3 };

// Defaults, before parse overrides them from the command line.
struct Options {
  Stage until = Stage::tools_list;
  std::string call_name;
  json call_args = json::object();
  bool kill_at_end = true;
  int repeat = 1;
  double timeout = 30;
  bool json_out = false;
  int concurrent = 1;
  std::vector<std::string> command;
};

// Fractional milliseconds from t0; every figure is measured from the spawn's clock reading, not
// from a request.
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// One server process with pipes to its standard input and output; standard error is
// passed through so that its diagnostics stay visible.
class Server {
 public:
  // Both pipes are close-on-exec, and the child gets its ends only through the dup2 actions, onto
  // descriptors 0 and 1. Descriptor 2 is not touched, so the child keeps the driver's standard
  // error.
  Server(const std::vector<std::string>& command, double timeout) : timeout_(timeout) {
    int in[2], out[2];
    if (sys::os::pipe_cloexec(in) != 0 || sys::os::pipe_cloexec(out) != 0)
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Taken just before the spawn, so every reported time includes the cost of starting the
    // process.
    started_ = Clock::now();
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps only the write end of the child's input and the read end of its output. The
    // child ends were closed above, so the server sees end of input once to_ is closed, and the
    // driver sees end of output once the server exits.
    to_ = in[1];
    from_ = out[0];
    // posix_spawnp returns the error number itself rather than setting errno, hence strerror(rc).
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + command[0] + ": " + std::strerror(rc));
    }
  }
  // The object owns two descriptors and a child process; a copy would close and kill them twice.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Whatever happened, the child does not outlive us.
  ~Server() {
    // kill() and wait_exit() set pid_ to -1 once they have reaped the child, so a child already
    // reaped is not signalled again here.
    close_input();
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  Clock::time_point started() const { return started_; }

  // Messages are framed as one JSON text per line. The loop finishes partial writes and retries on
  // EINTR; with SIGPIPE ignored in main, writing to a server that has exited fails with an error
  // here and throws.
  void send(const json& message) {
    const std::string line = message.dump() + "\n";
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(to_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error(std::string("write to server: ") + std::strerror(errno));
      done += static_cast<size_t>(n);
    }
  }

  // Reads lines until the answer to request `id`; returns it with the time it arrived (ms
  // since the spawn), taken before the line is parsed.
  std::pair<json, double> answer(int id) {
    for (;;) {
      // One read may bring several lines, so lines already in the buffer are used before reading
      // more. A line's time is the time of the read that completed it; two answers that came in
      // one read share a time.
      const size_t eol = buffer_.find('\n');
      if (eol != std::string::npos) {
        const double at = arrived_;
        const std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        json message = json::parse(line);
        // Lines with another id or no id are dropped, so a notification that comes before the
        // answer is skipped.
        if (message.contains("id") && message["id"] == id) return {std::move(message), at};
        continue;  // a notification or a log line of the server; not ours
      }
      read_more();
    }
  }

  // Reads lines until the answers to every request in `ids` arrived, in any order; returns
  // them with the size of each line.
  std::vector<std::pair<json, size_t>> answers(std::set<int> ids) {
    std::vector<std::pair<json, size_t>> out;
    while (!ids.empty()) {
      const size_t eol = buffer_.find('\n');
      if (eol == std::string::npos) {
        read_more();
        continue;
      }
      // Parsed from a view of the buffer before the erase. The size recorded is eol, the length of
      // the line without its line break.
      json message = json::parse(std::string_view(buffer_).substr(0, eol));
      buffer_.erase(0, eol + 1);
      if (!message.contains("id") || !message["id"].is_number_integer()) continue;
      if (ids.erase(message["id"].get<int>())) out.emplace_back(std::move(message), eol);
    }
    return out;
  }

  // Can be called twice: the second call sees to_ at -1 and does nothing. The destructor relies on
  // this.
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }

  // Kills the server and reaps it.
  void kill() {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Waits, bounded, for the server to exit by itself; returns its exit status.
  int wait_exit() {
    // Checks every millisecond without blocking until the timeout runs out. The status follows the
    // shell convention: a server killed by SIGKILL (9) gives 128 + 9 = 137.
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_);
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() > deadline) throw std::runtime_error("the server did not exit in time");
      usleep(1000);
    }
  }

 private:
  // The deadline is fixed once per call, and the wait left is recomputed on each pass, so retries
  // after EINTR or an empty poll do not extend it. A timeout under one millisecond gives left 0
  // and throws at once. The method returns after the first successful read, however few bytes it
  // brought.
  void read_more() {
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_);
    for (;;) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0) throw std::runtime_error("no answer from the server in time");
      pollfd p{from_, POLLIN, 0};
      const int r = poll(&p, 1, left);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
      if (r == 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(std::string("read: ") + std::strerror(errno));
      // A read of zero bytes means end of file: the server has closed its output, usually by
      // exiting, before the awaited answer came.
      if (n == 0) throw std::runtime_error("the server closed its output");
      // Stamped before the bytes are appended, so parsing the line is not part of the time.
      arrived_ = ms_since(started_);
      buffer_.append(chunk, static_cast<size_t>(n));
      return;
    }
  }

  double timeout_;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  Clock::time_point started_;
  // Bytes read but not yet consumed as whole lines; a partial line stays here until its line break
  // arrives.
  std::string buffer_;
  // The time of the latest read, in milliseconds since the spawn.
  double arrived_ = 0;
};

json request(int id, const char* method, json params) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// A JSON-RPC failure answers with "error" instead of "result". A tool that fails still answers
// with a result carrying isError, which the callers check on their own.
void expect_result(const json& answer, const char* what) {
  if (!answer.contains("result"))
    throw std::runtime_error(std::string(what) + " failed: " + answer.dump());
}

// One start of the server; the times of the answers, in milliseconds since the spawn.
std::vector<double> run_once(const Options& o) {
  // One entry per stage reached, in stage order, which matches the names array in main.
  std::vector<double> times;
  Server server(o.command, o.timeout);
  server.send(request(1, "initialize",
                      {{"protocolVersion", "2025-06-18"},
                       {"capabilities", json::object()},
                       {"clientInfo", {{"name", "tandrel-mcp-driver"}, {"version", "1.0"}}}}));
  auto [init, t_init] = server.answer(1);
  expect_result(init, "initialize");
  times.push_back(t_init);
  if (o.until >= Stage::tools_list) {
    // A notification has no id, so no answer is awaited. The protocol wants it after the
    // initialize answer and before other requests.
    server.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    server.send(request(2, "tools/list", json::object()));
    auto [list, t_list] = server.answer(2);
    expect_result(list, "tools/list");
    if (list["result"]["tools"].empty()) throw std::runtime_error("tools/list gave no tools");
    times.push_back(t_list);
  }
  // All N requests, with ids 3 to 3+N-1, are written before any answer is read. The time recorded
  // is taken when the last answer has been parsed, not at a read, and tool errors are only
  // counted.
  if (o.until >= Stage::call && o.concurrent > 1) {
    std::set<int> ids;
    for (int k = 0; k < o.concurrent; ++k) {
      ids.insert(3 + k);
      server.send(
          request(3 + k, "tools/call", {{"name", o.call_name}, {"arguments", o.call_args}}));
    }
    const double sent = ms_since(server.started());
    size_t tool_errors = 0, largest = 0;
    for (const auto& [answer, bytes] : server.answers(ids)) {
      expect_result(answer, "tools/call");
      // The boolean adds as 0 or 1.
      tool_errors += answer["result"].value("isError", false);
      largest = std::max(largest, bytes);
    }
    times.push_back(ms_since(server.started()));
    std::fprintf(stderr, "%d answers in %.0f ms: %zu tool errors, the largest line %zu bytes\n",
                 o.concurrent, times.back() - sent, tool_errors, largest);
  } else if (o.until >= Stage::call) {
    server.send(request(3, "tools/call", {{"name", o.call_name}, {"arguments", o.call_args}}));
    auto [call, t_call] = server.answer(3);
    expect_result(call, "tools/call");
    if (call["result"].value("isError", false))
      throw std::runtime_error("the tool call failed: " + call.dump());
    times.push_back(t_call);
  }
  if (o.kill_at_end) {
    server.kill();
  } else {
    server.close_input();
    const int status = server.wait_exit();
    // Only with --end close: a nonzero exit status, which a wrapper such as /usr/bin/time may pass
    // on, fails the run.
    if (status != 0)
      throw std::runtime_error("the server exited with status " + std::to_string(status));
  }
  return times;
}

struct Figures {
  double median, mean, min, max;
};

// Takes its own copy to sort, and needs at least one value. For example, {4, 1, 3, 2} sorts to {1,
// 2, 3, 4}; n is 4, so the median is (2 + 3) / 2 = 2.5.
Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  double sum = 0;
  for (double x : v) sum += x;
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, sum / static_cast<double>(n), v.front(), v.back()};
}

Options parse(int argc, char** argv) {
  Options o;
  int i = 1;
  // Shares i with the loop: it consumes the next argument and moves past it.
  auto value = [&](const char* flag) -> std::string {
    if (i + 1 >= argc) throw std::runtime_error(std::string(flag) + " needs a value");
    return argv[++i];
  };
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      // Everything after "--" is the server's command line, so the driver reads none of the
      // server's flags.
      for (++i; i < argc; ++i) o.command.push_back(argv[i]);
      break;
    } else if (a == "--until") {
      const std::string v = value("--until");
      if (v == "initialize")
        o.until = Stage::initialize;
      else if (v == "tools/list")
        o.until = Stage::tools_list;
      else if (v == "call")
        o.until = Stage::call;
      else
        throw std::runtime_error("unknown stage " + v);
    } else if (a == "--call") {
      o.call_name = value("--call");
      // The second argument of --call must be JSON; a parse error propagates to main, which exits
      // with 2.
      o.call_args = json::parse(value("--call"));
    } else if (a == "--end") {
      const std::string v = value("--end");
      if (v != "kill" && v != "close") throw std::runtime_error("--end is kill or close");
      o.kill_at_end = v == "kill";
    } else if (a == "--repeat") {
      // atoi gives 0 for text that is not a number, raised to one run by the max.
      o.repeat = std::max(1, std::atoi(value("--repeat").c_str()));
    } else if (a == "--timeout") {
      o.timeout = std::atof(value("--timeout").c_str());
    } else if (a == "--concurrent") {
      o.concurrent = std::max(1, std::atoi(value("--concurrent").c_str()));
    } else if (a == "--json") {
      o.json_out = true;
    } else {
      throw std::runtime_error("unknown argument " + a);
    }
  }
  if (o.command.empty()) throw std::runtime_error("no server command after --");
  if (o.until == Stage::call && o.call_name.empty())
    throw std::runtime_error("--until call needs --call NAME ARGS_JSON");
  // --call alone implies the call stage, and it overrides an earlier or later --until initialize
  // or tools/list.
  if (!o.call_name.empty() && o.until != Stage::call) o.until = Stage::call;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // A server that dies early must fail a write, not end the driver.
  signal(SIGPIPE, SIG_IGN);
  Options o;
  try {
    // Exit 2 means the command line was wrong; 1, further down, means a run failed.
    o = parse(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tandrel-mcp-driver: %s\n%s", e.what(), USAGE);
    return 2;
  }
  const char* names[] = {"initialize", "tools/list", "call"};
  try {
    // Sized by the stage value: one, two or three series of times.
    std::vector<std::vector<double>> per_stage(static_cast<size_t>(o.until));
    // The call alone, as a client that has listed the tools waits for it: from its request
    // (sent as the tool list came) to its answer.
    std::vector<double> call_alone;
    for (int r = 0; r < o.repeat; ++r) {
      const std::vector<double> t = run_once(o);
      for (size_t k = 0; k < t.size(); ++k) per_stage[k].push_back(t[k]);
      // Only runs that reached the call have three times. The call is sent as soon as the tool
      // list arrives, so the difference is the wait for the call itself; in concurrent mode it is
      // the wait for the last answer.
      if (t.size() == 3) call_alone.push_back(t[2] - t[1]);
    }
    // A single run without --json prints nothing; the exit status alone reports success.
    if (o.repeat == 1 && !o.json_out) return 0;  // the caller (hyperfine) does the timing
    json out = json::object();
    for (size_t k = 0; k < per_stage.size(); ++k) {
      const Figures f = figures(per_stage[k]);
      if (o.json_out) {
        out[names[k]] = {{"median_ms", f.median},
                         {"mean_ms", f.mean},
                         {"min_ms", f.min},
                         {"max_ms", f.max},
                         {"runs", per_stage[k].size()}};
      } else {
        std::printf(
            "spawn to %-10s median %8.3f ms  mean %8.3f  min %8.3f  max %8.3f  (%zu runs)\n",
            names[k], f.median, f.mean, f.min, f.max, per_stage[k].size());
      }
    }
    if (!call_alone.empty()) {
      const Figures f = figures(call_alone);
      if (o.json_out) {
        out["call_alone"] = {{"median_ms", f.median},
                             {"mean_ms", f.mean},
                             {"min_ms", f.min},
                             {"max_ms", f.max},
                             {"runs", call_alone.size()}};
      } else {
        std::printf(
            "the call alone     median %8.3f ms  mean %8.3f  min %8.3f  max %8.3f  (%zu runs)\n",
            f.median, f.mean, f.min, f.max, call_alone.size());
      }
    }
    if (o.json_out) std::printf("%s\n", out.dump().c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tandrel-mcp-driver: %s\n", e.what());
    return 1;
  }
}
