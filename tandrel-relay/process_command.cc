#include "tandrel-relay/process_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "sys/files.h"

namespace process_command {
namespace {

namespace fs = std::filesystem;

// A definition is a few hundred bytes, a pid file a number.
constexpr std::size_t DEFINITION_MAX_BYTES = 64 * 1024;
constexpr std::size_t PID_FILE_MAX_BYTES = 64;

// The bridge withdraws its address and stops within a second of SIGTERM; ten is room for a
// slow disk, as systemd's own stop waits longer still.
constexpr int STOP_POLLS = 100;
constexpr auto STOP_POLL = std::chrono::milliseconds(100);

int failed(const std::string& why) {
  std::fprintf(stderr, "tandrel-link process: %s\n", why.c_str());
  return 1;
}

std::optional<pid_t> read_pid(const fs::path& pid_file) {
  auto text = sys::read_file(pid_file, PID_FILE_MAX_BYTES);
  if (!text) return std::nullopt;
  char* end = nullptr;
  long pid = std::strtol(text->c_str(), &end, 10);
  if (end == text->c_str() || pid <= 1) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Whether `pid` is a process that has not ended (a zombie has).
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  auto stat = sys::read_file("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return true;  // no /proc here: the signal's answer is all there is
  auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

// What `pid` runs, where the system says: a program that was renamed over while it ran
// reads "PATH (deleted)".
std::optional<fs::path> program_of(pid_t pid) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  std::string s = exe.string();
  const std::string deleted = " (deleted)";
  if (s.ends_with(deleted)) s.resize(s.size() - deleted.size());
  return fs::path(s);
}

std::optional<ossvc::ProcessDefinition> load(const fs::path& file, std::string& why) {
  auto text = sys::read_file(file, DEFINITION_MAX_BYTES);
  if (!text) {
    why = text.error();
    return std::nullopt;
  }
  auto d = ossvc::parse_process_definition(*text);
  if (!d) why = "cannot read the definition " + file.string() + ": it is not one";
  return d;
}

int start(const ossvc::ProcessDefinition& d) {
  if (auto pid = running_pid(d)) {
    std::printf("already running as process %d\n", static_cast<int>(*pid));
    return 0;
  }
  // Everything the child needs is made before the fork: after it only async-signal-safe
  // calls are allowed.
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return failed(sys::errno_message("cannot open /dev/null", errno));
  int log_fd = ::open(d.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    return failed(sys::errno_message("cannot open the log " + d.log_path.string(), errno));
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : d.env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = d.program.string();
  char* argv[] = {program.data(), nullptr};
  std::string dir = d.working_dir.string();
  long max_fd = std::min(::sysconf(_SC_OPEN_MAX), 65536L);

  // The grandchild reports its id, then either nothing (the pipe closes at exec) or the
  // errno of the step that failed.
  int report[2];
  if (::pipe(report) != 0) return failed(sys::errno_message("pipe", errno));
  ::fcntl(report[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(report[1], F_SETFD, FD_CLOEXEC);
  pid_t child = ::fork();
  if (child < 0) return failed(sys::errno_message("fork", errno));
  if (child == 0) {
    // A session of its own, so that no terminal's hang-up or the caller's process group
    // reaches it; the second fork makes it no session leader and lets init reap it.
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    pid_t self = ::getpid();
    (void)!::write(report[1], &self, sizeof self);
    int err = 0;
    if (::chdir(dir.c_str()) != 0) err = errno;
    if (!err && (::dup2(null_fd, 0) < 0 || ::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0)) {
      err = errno;
    }
    if (!err) {
      for (long fd = 3; fd < max_fd; ++fd) {
        if (fd != report[1]) ::close(static_cast<int>(fd));
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
      ::execve(argv[0], argv, envp.data());
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  ::close(null_fd);
  ::close(log_fd);
  int wstatus = 0;
  while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
  }
  pid_t pid = 0;
  int err = 0;
  bool got_pid = ::read(report[0], &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid);
  bool got_err = got_pid && ::read(report[0], &err, sizeof err) == static_cast<ssize_t>(sizeof err);
  ::close(report[0]);
  if (!got_pid) return failed("cannot start " + program + ": the detached process was not made");
  if (got_err) {
    return failed(sys::errno_message("cannot start " + program + " in " + dir, err));
  }
  if (auto written = sys::write_file_replacing(d.pid_file, std::to_string(pid) + "\n", 0600);
      !written) {
    ::kill(pid, SIGTERM);
    return failed("started process " + std::to_string(pid) + " but cannot record it, so " +
                  "stopped it again: " + written.error());
  }
  std::printf("started process %d\n", static_cast<int>(pid));
  return 0;
}

int stop(const ossvc::ProcessDefinition& d) {
  auto pid = running_pid(d);
  if (pid) {
    ::kill(*pid, SIGTERM);
    for (int i = 0; i < STOP_POLLS && alive(*pid); ++i) std::this_thread::sleep_for(STOP_POLL);
    if (alive(*pid)) {
      ::kill(*pid, SIGKILL);
      for (int i = 0; i < STOP_POLLS && alive(*pid); ++i) std::this_thread::sleep_for(STOP_POLL);
    }
    if (alive(*pid)) return failed("process " + std::to_string(*pid) + " did not stop");
  }
  std::error_code ec;
  fs::remove(d.pid_file, ec);
  if (pid) {
    std::printf("stopped process %d\n", static_cast<int>(*pid));
  } else {
    std::printf("not running\n");
  }
  return 0;
}

}  // namespace

std::string usage() {
  return R"(       tandrel-link process start|stop|restart|status DEFINITION

Runs the bridge as a plain process where no service manager answers: DEFINITION is the
file tandrel-server writes in the application directory (bridge-process.json).
)";
}

std::optional<pid_t> running_pid(const ossvc::ProcessDefinition& d) {
  auto pid = read_pid(d.pid_file);
  if (!pid || !alive(*pid)) return std::nullopt;
  auto program = program_of(*pid);
  if (!program) return pid;  // no /proc to ask: the live id is all there is
  std::error_code ec;
  fs::path want = fs::weakly_canonical(d.program, ec);
  if (ec) want = d.program;
  // A recycled id runs some other program.
  if (*program != want && *program != d.program) return std::nullopt;
  return pid;
}

int run(const std::vector<std::string>& args) {
  if (args.size() != 2 ||
      (args[0] != "start" && args[0] != "stop" && args[0] != "restart" && args[0] != "status")) {
    std::fprintf(stderr, "Usage:\n%s", usage().c_str());
    return 2;
  }
  std::string why;
  auto d = load(args[1], why);
  if (!d) return failed(why);
  const std::string& verb = args[0];
  if (verb == "status") {
    if (auto pid = running_pid(*d)) {
      std::printf("active %d\n", static_cast<int>(*pid));
      return 0;
    }
    std::printf("inactive\n");
    return 3;
  }
  if (verb == "start") return start(*d);
  int stopped = stop(*d);
  if (stopped != 0 || verb == "stop") return stopped;
  return start(*d);
}

}  // namespace process_command
