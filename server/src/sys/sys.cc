#include "sys/sys.h"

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
#include <mutex>
#include <system_error>
#include <thread>

#include "sys/os.h"

extern char** environ;

namespace sys {
namespace {

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

int _status_of(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

using Clock = std::chrono::steady_clock;

// Reads both pipes until the child closes them or the deadline passes; polling both avoids
// the dead-lock of a child blocked on a full standard error pipe while we wait on its
// standard output. False when the deadline passed first.
bool _drain(int fds_in[2], std::string* sinks[2], std::size_t limit, Clock::time_point deadline) {
  pollfd fds[2] = {{fds_in[0], POLLIN, 0}, {fds_in[1], POLLIN, 0}};
  int open_count = 0;
  for (auto& p : fds) open_count += p.fd >= 0;
  char buf[65536];
  while (open_count > 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    int n = poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        std::string& sink = *sinks[i];
        if (sink.size() < limit)
          sink.append(buf, std::min(static_cast<std::size_t>(got), limit - sink.size()));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  return true;
}

// Why a program could not be started, kept apart for the throwing form.
struct StartFailure {
  int err = 0;
  std::string what;
};

// The pipes of a child: its standard output and, when kept apart, its standard error; -1 for
// an end that is not open.
struct ChildPipes {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};

  void close_read_ends() {
    close(out[0]);
    if (err[0] >= 0) close(err[0]);
  }
};

// Opens the pipes that `errors` needs: 0, or the error, with nothing left open.
int _open_pipes(Errors errors, ChildPipes& pipes) {
  if (os::pipe_cloexec(pipes.out) != 0) return errno;
  if (errors == Errors::separate && os::pipe_cloexec(pipes.err) != 0) {
    int e = errno;
    close(pipes.out[0]);
    close(pipes.out[1]);
    return e;
  }
  return 0;
}

// Starts argv[0] with standard input the null device, its output into the pipes, and the
// signal state of a fresh program: 0 with `pid` set, or posix_spawnp's error. The parent's
// write ends are closed either way, so that the reads end when the child's do.
int _spawn(const std::vector<std::string>& argv, Errors errors, ChildPipes& pipes, pid_t& pid) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipes.out[1], 1);
  switch (errors) {
    case Errors::separate:
      posix_spawn_file_actions_adddup2(&fa, pipes.err[1], 2);
      break;
    case Errors::merged:
      posix_spawn_file_actions_adddup2(&fa, pipes.out[1], 2);
      break;
    case Errors::discarded:
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      break;
  }
  // Both programs ignore SIGPIPE, and the bridge blocks its termination signals (a thread
  // waits for them); both would be inherited across exec.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  close(pipes.out[1]);
  if (pipes.err[1] >= 0) close(pipes.err[1]);
  return rc;
}

// Waits for the child and answers its wait status. A child may close its output and go on
// running; the deadline holds for it too: past it the child is killed and `timed_out` set.
// Once it is killed, the wait has no deadline of its own: SIGKILL cannot be caught.
int _reap(pid_t pid, Clock::time_point deadline, bool& timed_out) {
  int wstatus = 0;
  for (;;) {
    pid_t done = waitpid(pid, &wstatus, timed_out ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (done == 0 && Clock::now() >= deadline) {
      timed_out = true;
      kill(pid, SIGKILL);
      continue;
    }
    if (done == 0) usleep(10000);
  }
  return wstatus;
}

Expected<ProcResult> _run(const std::vector<std::string>& argv, const RunOptions& o,
                          StartFailure& failure) {
  auto refuse = [&](int err, const std::string& what) {
    failure = {err, what};
    return Unexpected{what + ": " + std::generic_category().message(err)};
  };
  if (argv.empty()) return refuse(EINVAL, "empty command");
  ChildPipes pipes;
  if (int err = _open_pipes(o.errors, pipes); err != 0) return refuse(err, "pipe");
  pid_t pid = 0;
  if (int rc = _spawn(argv, o.errors, pipes, pid); rc != 0) {
    pipes.close_read_ends();
    return refuse(rc, "cannot run " + argv[0]);
  }

  ProcResult r;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(o.timeout_seconds));
  int read_fds[2] = {pipes.out[0], pipes.err[0]};
  std::string* sinks[2] = {&r.out, &r.err};
  if (!_drain(read_fds, sinks, o.max_output_bytes, deadline)) {
    r.timed_out = true;
    kill(pid, SIGKILL);
  }
  pipes.close_read_ends();
  r.status = _status_of(_reap(pid, deadline, r.timed_out));
  return r;
}

ProcResult run_real(const std::vector<std::string>& argv) {
  StartFailure failure;
  Expected<ProcResult> r = _run(argv, {}, failure);
  if (!r) throw std::system_error(failure.err, std::generic_category(), failure.what);
  return std::move(r).value();
}

}  // namespace

const Sys& real() {
  static const Sys s{
      .run = run_real,
      .sleep =
          [](double seconds) {
            if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
          },
      .monotonic_now =
          [] {
            return std::chrono::duration<double>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
          },
      .wall_now = [] { return std::chrono::system_clock::now(); },
      .parent_pid = [] { return static_cast<int>(getppid()); },
      .user_id = [] { return static_cast<unsigned>(getuid()); },
      .get_env = [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
      },
      .set_env = [](const std::string& name,
                    const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); },
      .log =
          [](const std::string& line) {
            std::lock_guard<std::mutex> lock(log_mutex());
            std::string l = line;
            l.push_back('\n');
            fwrite(l.data(), 1, l.size(), stderr);
            fflush(stderr);
          },
  };
  return s;
}

Expected<ProcResult> run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  StartFailure ignored;
  return _run(argv, options, ignored);
}

std::string env_or_empty(const Sys& s, const std::string& name) {
  return s.get_env(name).value_or("");
}

}  // namespace sys
