// The plain-process backend, for a Linux user whose systemd instance does not answer: the
// bridge is started detached by `tandrel-link process`, with what the unit would give it
// (working directory, environment, log), and started again by the next start of the server
// when it is not running. Nothing starts it at boot: that is what a service manager is for.
#include <stdexcept>
#include <string>
#include <vector>

#include "ossvc/labels.h"
#include "ossvc/process_definition.h"
#include "ossvc/select.h"
#include "sys/files.h"

namespace fs = std::filesystem;

namespace ossvc {
namespace {

// A definition is a few hundred bytes; a file far larger is not ours.
constexpr std::size_t DEFINITION_MAX_BYTES = 64 * 1024;

// The variables the user's service manager gives every service it starts, taken from the
// server's own environment where set.
const char* const INHERITED[] = {"HOME", "USER", "LOGNAME", "SHELL", "LANG"};

// The same application directory as the unit's, so that switching between the two keeps
// the store.
fs::path _data_dir(const sys::Sys& s) { return systemd_backend().data_dir(s); }
fs::path _definition_file(const sys::Sys& s) { return _data_dir(s) / "bridge-process.json"; }
fs::path _pid_file(const sys::Sys& s) { return _data_dir(s) / "bridge.pid"; }

std::optional<ProcessDefinition> _definition(const sys::Sys& s) {
  auto text = sys::read_file(_definition_file(s), DEFINITION_MAX_BYTES);
  if (!text) return std::nullopt;
  return parse_process_definition(*text);
}

std::string _text(const ProcessDefinition& d) { return process_definition_json(d).dump(2) + "\n"; }

bool _install_service(const sys::Sys& s, const fs::path& program, const Env& env,
                      const fs::path& working_dir, const fs::path& log_path) {
  for (const fs::path& p : {program, working_dir, log_path}) {
    if (!p.is_absolute()) {
      throw std::runtime_error("cannot define the bridge's process: " + p.string() +
                               " is not an absolute path");
    }
  }
  ProcessDefinition d{program, working_dir, log_path, _pid_file(s), {}};
  for (const auto& [name, value] : env) {
    if (name != "PATH") d.env.emplace_back(name, value);
  }
  d.env.emplace_back("WHATSAPP_PID_FILE", d.pid_file.string());
  d.env.emplace_back("PATH", LINUX_SERVICE_PATH);
  for (const char* name : INHERITED) {
    if (auto v = s.get_env(name); v && !v->empty()) d.env.emplace_back(name, *v);
  }
  const std::string text = _text(d);
  const fs::path file = _definition_file(s);
  sys::Expected<std::string> current = sys::read_file(file, DEFINITION_MAX_BYTES);
  if (current && *current == text) return false;
  sys::or_throw(sys::make_dirs(file.parent_path(), 0700));
  sys::or_throw(sys::write_file_replacing(file, text, 0600));
  return true;
}

// The bridge answers for itself: `process status` checks that the recorded id still runs
// the bridge's program.
bool _service_loaded(const sys::Sys& s) {
  auto d = _definition(s);
  if (!d) return false;
  try {
    return s.run({d->program.string(), "process", "status", _definition_file(s).string()}).status ==
           0;
  } catch (const std::exception&) {
    return false;
  }
}

// The last line of what a `tandrel-link process` run said, for a message.
std::string _said(const sys::ProcResult& r) {
  std::string said = r.err.empty() ? r.out : r.err;
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  return said;
}

void _reload_service(const sys::Sys& s) {
  const fs::path file = _definition_file(s);
  auto d = _definition(s);
  if (!d) {
    throw std::runtime_error("cannot start the bridge as a plain process: no definition at " +
                             file.string() + " (the server writes it when it starts)");
  }
  sys::ProcResult r = s.run({d->program.string(), "process", "restart", file.string()});
  if (r.status != 0) {
    const std::string said = _said(r);
    throw std::runtime_error("cannot start the bridge as a plain process (exit status " +
                             std::to_string(r.status) + ")" + (said.empty() ? "" : ": " + said));
  }
}

}  // namespace

void retire_plain_process(const sys::Sys& s) {
  const fs::path file = _definition_file(s);
  auto d = _definition(s);
  if (!d) return;
  sys::ProcResult r = s.run({d->program.string(), "process", "stop", file.string()});
  if (r.status != 0) {
    const std::string said = _said(r);
    throw std::runtime_error(
        "cannot stop the bridge left running as a plain process (exit "
        "status " +
        std::to_string(r.status) + ")" + (said.empty() ? "" : ": " + said));
  }
  std::error_code ec;
  fs::remove(file, ec);
}

Backend process_backend() {
  return Backend{
      .LABEL = SYSTEMD_LABEL,
      .MANAGER = PROCESS_MANAGER,
      .bridge_exe_name = "tandrel-link",
      .data_dir = _data_dir,
      .service_file = _definition_file,
      .dequarantine = [](const sys::Sys&, const fs::path&) {},
      .install_service = _install_service,
      .service_loaded = _service_loaded,
      .reload_service = _reload_service,
  };
}

}  // namespace ossvc
