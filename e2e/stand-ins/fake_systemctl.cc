// A small stand-in for `systemctl --user`, for tests on machines without a running systemd
// user manager. It understands the subset our Linux service backend and the bridge's anchor
// watchdog use: show-environment, daemon-reload, enable --now, disable --now, start, stop,
// restart, is-active. With TANDREL_FAKE_SYSTEMD_ABSENT set it answers every call as
// systemctl does where the user has no systemd instance (a container, WSL without systemd);
// with TANDREL_FAKE_SYSTEMD_FAIL_START set, every start fails as a unit whose program fails.
// It reads the unit file the backend wrote, starts ExecStart= with its Environment= lines in
// WorkingDirectory=, appends its output to the StandardOutput=append: file, and keeps its
// state (pid files and a log of every call) in $TANDREL_FAKE_SYSTEMD_STATE.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Unit {
  std::string exec;
  std::string working_dir;
  std::string log_path;
  std::vector<std::pair<std::string, std::string>> env;
};

std::string state_dir() {
  const char* d = std::getenv("TANDREL_FAKE_SYSTEMD_STATE");
  if (!d || !*d) {
    std::cerr << "systemctl (test stand-in): TANDREL_FAKE_SYSTEMD_STATE is not set\n";
    std::exit(1);
  }
  return d;
}

std::string unit_path(const std::string& name) {
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    base = x;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home ? home : "") + "/.config";
  }
  std::string unit = name.find('.') == std::string::npos ? name + ".service" : name;
  return base + "/systemd/user/" + unit;
}

std::string undouble_percent(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    out.push_back(s[i]);
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
  }
  return out;
}

// One quoted word as systemd reads it: backslash escapes; `$$` stands for `$` in ExecStart.
std::string unquote(const std::string& s, bool dollars) {
  std::string v = s;
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      if (v[i] == '\\' && i + 2 < v.size()) {
        out.push_back(v[++i]);
      } else {
        out.push_back(v[i]);
      }
    }
    v = out;
  }
  if (dollars) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      out.push_back(v[i]);
      if (v[i] == '$' && i + 1 < v.size() && v[i + 1] == '$') ++i;
    }
    v = out;
  }
  return undouble_percent(v);
}

bool read_unit(const std::string& name, Unit& u) {
  std::ifstream in(unit_path(name));
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "ExecStart") {
      u.exec = unquote(value, true);
    } else if (key == "WorkingDirectory") {
      u.working_dir = undouble_percent(value);
    } else if (key == "StandardOutput" && value.rfind("append:", 0) == 0) {
      u.log_path = undouble_percent(value.substr(7));
    } else if (key == "Environment") {
      std::string kv = unquote(value, false);
      auto e = kv.find('=');
      if (e != std::string::npos) u.env.emplace_back(kv.substr(0, e), kv.substr(e + 1));
    }
  }
  return !u.exec.empty();
}

std::string pid_file(const std::string& name) { return state_dir() + "/" + name + ".pid"; }

pid_t read_pid(const std::string& name) {
  std::ifstream in(pid_file(name));
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

bool alive(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  auto close = s.rfind(')');
  return close == std::string::npos || close + 2 >= s.size() || s[close + 2] != 'Z';
}

void stop(const std::string& name) {
  pid_t pid = read_pid(name);
  if (alive(pid)) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 100 && alive(pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (alive(pid)) kill(pid, SIGKILL);
  }
  unlink(pid_file(name).c_str());
}

int start(const std::string& name) {
  if (alive(read_pid(name))) return 0;
  Unit u;
  if (!read_unit(name, u)) {
    std::cerr << "Failed to start " << name << ": Unit " << name << ".service not found.\n";
    return 5;
  }
  int ready[2];
  if (pipe(ready) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    // Detach twice so the service outlives this command, as under a real service manager.
    setsid();
    if (fork() != 0) _exit(0);
    close(ready[0]);
    pid_t self = getpid();
    (void)!write(ready[1], &self, sizeof self);
    close(ready[1]);
    if (!u.working_dir.empty() && chdir(u.working_dir.c_str()) != 0) _exit(200);
    for (const auto& [k, v] : u.env) setenv(k.c_str(), v.c_str(), 1);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (!u.log_path.empty()) {
      int log = open(u.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
    }
    execl(u.exec.c_str(), u.exec.c_str(), static_cast<char*>(nullptr));
    _exit(203);
  }
  close(ready[1]);
  pid_t service = 0;
  (void)!read(ready[0], &service, sizeof service);
  close(ready[0]);
  waitpid(child, nullptr, 0);
  std::ofstream(pid_file(name)) << service;
  return 0;
}

void log_call(const std::vector<std::string>& args) {
  std::ofstream log(state_dir() + "/calls.log", std::ios::app);
  for (std::size_t i = 0; i < args.size(); ++i) log << (i ? " " : "") << args[i];
  log << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* absent = std::getenv("TANDREL_FAKE_SYSTEMD_ABSENT");
  if (absent && *absent) {
    // Where there is a state (not in the clean root), the call is recorded all the same.
    if (const char* state = std::getenv("TANDREL_FAKE_SYSTEMD_STATE"); state && *state)
      log_call(args);
    std::cerr << "Failed to connect to bus: No medium found\n";
    return 1;
  }
  log_call(args);
  std::vector<std::string> words;
  bool now = false;
  for (const auto& a : args) {
    if (a == "--user") continue;
    if (a == "--now") {
      now = true;
      continue;
    }
    words.push_back(a);
  }
  if (words.empty()) return 1;
  const std::string& verb = words[0];
  std::string name = words.size() > 1 ? words[1] : "";
  if (name.size() > 8 && name.substr(name.size() - 8) == ".service") name.resize(name.size() - 8);
  if (verb == "daemon-reload" || verb == "show-environment") return 0;
  if (verb == "is-active") {
    bool up = alive(read_pid(name));
    std::cout << (up ? "active" : "inactive") << "\n";
    return up ? 0 : 3;
  }
  const char* fail_start = std::getenv("TANDREL_FAKE_SYSTEMD_FAIL_START");
  if (fail_start && *fail_start &&
      (verb == "start" || verb == "restart" || (verb == "enable" && now))) {
    std::cerr << "Job for " << name << ".service failed because the control process exited with "
              << "error code.\n";
    return 1;
  }
  if (verb == "start") return start(name);
  if (verb == "stop") {
    stop(name);
    return 0;
  }
  if (verb == "restart") {
    stop(name);
    return start(name);
  }
  if (verb == "enable") return now ? start(name) : 0;
  if (verb == "disable") {
    if (now) stop(name);
    return 0;
  }
  std::cerr << "systemctl (test stand-in): unsupported command " << verb << "\n";
  return 1;
}
