// The systemd user backend: a unit of the user's own systemd instance, enabled for the
// default target. The user's instance must be running; without a login session that needs
// lingering (`loginctl enable-linger`).
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ossvc/labels.h"
#include "ossvc/select.h"
#include "sys/files.h"
#include "sys/text.h"

namespace fs = std::filesystem;

namespace ossvc {
namespace {

const char* const LABEL = SYSTEMD_LABEL;
const char* const _PATH = LINUX_SERVICE_PATH;
const char* const _WHERE = "a systemd unit";

fs::path _data_dir(const sys::Sys& s) {
  std::string base = sys::env_or_empty(s, "XDG_DATA_HOME");
  fs::path dir = base.empty() ? sys::home_dir(s) / ".local" / "share" : fs::path(base);
  return dir / "tandrel";
}

fs::path _service_file(const sys::Sys& s) {
  std::string base = sys::env_or_empty(s, "XDG_CONFIG_HOME");
  fs::path dir = base.empty() ? sys::home_dir(s) / ".config" : fs::path(base);
  return dir / "systemd" / "user" / (std::string(LABEL) + ".service");
}

// What systemd reads from a value: `%` starts a specifier everywhere, also inside quotes;
// a line ending in a backslash continues on the next line.
void _check(std::string_view what, std::string_view value) {
  sys::check_plain_text(_WHERE, what, value);
  if (value.ends_with('\\')) sys::refuse_value(_WHERE, what, value, "it ends in a backslash");
}

// WorkingDirectory= and StandardOutput=append: take the rest of the line as the path, with
// no quoting; systemd strips white space around it and wants it absolute.
void _check_raw_path(std::string_view what, std::string_view path) {
  _check(what, path);
  if (!path.starts_with('/')) sys::refuse_value(_WHERE, what, path, "it is not an absolute path");
  if (path.ends_with(' ')) sys::refuse_value(_WHERE, what, path, "it ends in a space");
}

std::string _percents_doubled(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// The program of ExecStart= is taken literally by systemd, without `$` expansion, but it
// refuses one holding a quote or a backslash; a space would split it unless quoted.
std::string _exec_start(const std::string& program) {
  _check("ExecStart", program);
  if (!program.starts_with('/')) {
    sys::refuse_value(_WHERE, "ExecStart", program, "it is not an absolute path");
  }
  if (program.find_first_of("\"'\\") != std::string::npos) {
    sys::refuse_value(_WHERE, "ExecStart", program,
                      "systemd does not run a program whose path holds a quote or a backslash");
  }
  std::string value = _percents_doubled(program);
  if (value.find(' ') != std::string::npos) value = "\"" + value + "\"";
  return value;
}

bool _is_env_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    bool ok =
        c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Environment="NAME=value": inside the quotes a backslash and a double quote must be
// escaped; there is no `$` expansion in this setting.
std::string _environment_line(const std::string& name, const std::string& value) {
  if (!_is_env_name(name)) {
    sys::refuse_value(_WHERE, "the environment variable name", name, "it is not a valid name");
  }
  _check("Environment " + name, value);
  std::string escaped;
  for (char c : _percents_doubled(value)) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return "Environment=\"" + name + "=" + escaped + "\"\n";
}

std::string _unit_text(const fs::path& program, const Env& env, const fs::path& working_dir,
                       const fs::path& log_path) {
  std::string exec_start = _exec_start(program.string());
  _check_raw_path("WorkingDirectory", working_dir.string());
  _check_raw_path("StandardOutput", log_path.string());

  std::string text =
      "[Unit]\n"
      "Description=Tandrel bridge\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n";
  text += "ExecStart=" + exec_start + "\n";
  text += "WorkingDirectory=" + _percents_doubled(working_dir.string()) + "\n";
  bool path_written = false;
  for (const auto& [name, value] : env) {
    if (name == "PATH") {
      // Our own search path replaces one given by the caller, at the caller's place.
      if (!path_written) text += _environment_line("PATH", _PATH);
      path_written = true;
    } else {
      text += _environment_line(name, value);
    }
  }
  if (!path_written) text += _environment_line("PATH", _PATH);
  std::string log = _percents_doubled(log_path.string());
  text += "Restart=always\n";
  text += "RestartSec=2\n";
  text += "StandardOutput=append:" + log + "\n";
  text += "StandardError=append:" + log + "\n";
  text +=
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n";
  return text;
}

sys::ProcResult _systemctl(const sys::Sys& s, std::vector<std::string> args) {
  args.insert(args.begin(), {"systemctl", "--user"});
  return s.run(args);
}

std::string _trimmed(const std::string& text) {
  const char* space = " \t\r\n\f\v";
  size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// "systemctl --user restart tandrel-bridge failed (exit status 1): Failed to connect to bus".
std::string _failure(const std::vector<std::string>& args, const sys::ProcResult& r) {
  std::string command = "systemctl --user";
  for (const auto& a : args) command += " " + a;
  std::string said = _trimmed(r.err.empty() ? r.out : r.err);
  return command + " failed (exit status " + std::to_string(r.status) + ")" +
         (said.empty() ? "" : ": " + said);
}

bool _install_service(const sys::Sys& s, const fs::path& program, const Env& env,
                      const fs::path& working_dir, const fs::path& log_path) {
  std::string text = _unit_text(program, env, working_dir, log_path);
  fs::path file = _service_file(s);
  sys::Expected<std::string> current = sys::read_file(file);
  if (current && *current == text) return false;
  sys::or_throw(sys::make_dirs(file.parent_path(), 0755));
  sys::or_throw(sys::write_file_replacing(file, text, 0644));
  // A manager that cannot reload also cannot restart: reload_service says so.
  _systemctl(s, {"daemon-reload"});
  return true;
}

bool _service_loaded(const sys::Sys& s) {
  try {
    return _trimmed(s.run({"systemctl", "--user", "is-active", LABEL}).out) == "active";
  } catch (const std::exception&) {
    return false;
  }
}

void _reload_service(const sys::Sys& s) {
  // A bridge started as a plain process while the user's systemd did not answer would hold
  // the store, and the unit's bridge would fail beside it.
  retire_plain_process(s);
  // enable --now makes the unit start with the user's default target and starts it if it
  // is stopped; restart makes a changed unit or a changed executable take effect.
  // Only a restart that failed leaves no bridge running; an enable that failed beside a
  // restart that worked is mended by the next start's reload.
  const std::vector<std::string> enable = {"enable", "--now", LABEL};
  sys::ProcResult enabled = _systemctl(s, enable);
  const std::vector<std::string> restart = {"restart", LABEL};
  sys::ProcResult restarted = _systemctl(s, restart);
  if (restarted.status != 0) {
    std::string why = _failure(restart, restarted);
    if (enabled.status != 0) why = _failure(enable, enabled) + "; " + why;
    throw std::runtime_error(why);
  }
}

}  // namespace

Backend systemd_backend() {
  return Backend{
      .LABEL = LABEL,
      .MANAGER = "systemd",
      .bridge_exe_name = "tandrel-link",
      .data_dir = _data_dir,
      .service_file = _service_file,
      .dequarantine = [](const sys::Sys&, const fs::path&) {},
      .install_service = _install_service,
      .service_loaded = _service_loaded,
      .reload_service = _reload_service,
  };
}

}  // namespace ossvc
