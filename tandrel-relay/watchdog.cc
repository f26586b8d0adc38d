/*
 * Decides whether the bridge's anchor is gone and, if so, builds and runs the steps that take its
 * installation apart. anchor_path picks the path to watch from the store's anchor file or the
 * given environment value, and anchor_gone tests it. removal_plan turns an Installation into an
 * ordered list of Steps for its service manager, and carry_out runs them one by one, writing each
 * to the event log. Building the plan changes nothing on disk, so the order of commands and
 * removals is fixed there and carry_out only follows it. A failing step is logged and never stops
 * the steps after it.
 */
#include "tandrel-relay/watchdog.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include "ossvc/labels.h"
#include "ossvc/process_definition.h"
#include "sys/files.h"
#include "sys/os.h"
#include "sys/paths.h"
#include "sys/sys.h"
#include "tandrel-relay/event_log.h"

namespace watchdog {
namespace {

namespace fs = std::filesystem;

// systemctl and launchctl answer in well under a second; a hung one must not keep the
// bridge alive.
constexpr double COMMAND_TIMEOUT_SECONDS = 30;

// The anchor file holds one path; anything far larger was not written by the server.
constexpr std::size_t ANCHOR_MAX_BYTES = 64 * 1024;

// Both paths are made weakly canonical before the comparison, so ".." parts and symlinks in
// existing prefixes are resolved first; an empty path or a resolution error answers false, which
// keeps the executable.
bool inside(const fs::path& file, const fs::path& dir) {
  if (file.empty() || dir.empty()) return false;
  std::error_code ec;
  fs::path f = fs::weakly_canonical(file, ec);
  if (ec) return false;
  fs::path d = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  return sys::path_below(f, d);
}

// Only for the log: arguments are joined by single spaces without quoting, e.g. {"systemctl",
// "--user", "daemon-reload"} gives "systemctl --user daemon-reload".
std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Lets SIGTERM end this process at once: the command about to run makes the service
// manager stop us, and nothing is left to do.
void allow_termination() {
  // Restores the default action and unblocks SIGTERM for the calling thread, so a stop sent while
  // the command runs ends the process instead of being held or handled.
  signal(SIGTERM, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

fs::path own_executable() {
  try {
    // Any exception becomes an empty path, which inside() answers false for, so the executable is
    // then kept.
    return sys::os::executable_path();
  } catch (const std::exception&) {
    return {};
  }
}

ServiceManager native_manager() {
#ifdef __APPLE__
  return ServiceManager::launchd;
#else
  return ServiceManager::systemd;
#endif
}

std::optional<ServiceManager> manager_named(const std::string& name) {
  if (name == "systemd") return ServiceManager::systemd;
  if (name == "launchd") return ServiceManager::launchd;
  if (name == ossvc::PROCESS_MANAGER) return ServiceManager::process;
  return std::nullopt;
}

std::string run_by(ServiceManager m, const std::string& label) {
  switch (m) {
    case ServiceManager::systemd:
      return "run by the systemd user unit " + label;
    case ServiceManager::launchd:
      return "run by the launchd agent " + label;
    case ServiceManager::process:
      break;
  }
  // Reached only for ServiceManager::process; having the return after the switch also gives every
  // path through the function a value.
  return "run as a plain process (no service manager answered): started again by the next "
         "start of tandrel-server";
}

std::string default_label(ServiceManager m) {
  // Any manager but launchd, including process, gets the systemd label.
  return m == ServiceManager::launchd ? ossvc::LAUNCHD_LABEL : ossvc::SYSTEMD_LABEL;
}

std::optional<fs::path> anchor_path(const fs::path& store_dir, const std::string& anchor_env) {
  // When read_file gives nothing the value starts empty; line ends are stripped next, so a file
  // holding only "\n" also falls back to anchor_env.
  std::string value = sys::read_file(store_dir / "anchor", ANCHOR_MAX_BYTES).value_or("");
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  if (value.empty()) value = anchor_env;
  if (value.empty()) return std::nullopt;
  fs::path p(value);
  // A relative value, from the file or the environment, is joined to store_dir: "relative" with
  // store /s gives /s/relative.
  return p.is_absolute() ? p : store_dir / p;
}

bool anchor_gone(const fs::path& anchor) {
  struct stat st {};
  // stat follows symlinks, so a dangling link fails here like a missing file.
  if (::stat(anchor.c_str(), &st) == 0) return false;
  // ENOENT covers a missing path or dangling link, ENOTDIR a parent that is a regular file;
  // EACCES, EIO and every other error return false.
  return errno == ENOENT || errno == ENOTDIR;
}

std::vector<Step> removal_plan(const Installation& inst) {
  std::vector<Step> plan;
  // Decided once and used by every branch, and again for the note about a kept executable.
  const bool remove_exe = inside(inst.executable, inst.app_dir);
  if (inst.manager == ServiceManager::systemd) {
    // The unit is disabled before its file is removed, and daemon-reload comes after the removal
    // so the manager drops the unit it no longer finds.
    plan.push_back({.argv = {"systemctl", "--user", "--no-block", "disable", "--now", inst.label}});
    if (!inst.service_file.empty()) plan.push_back({.remove = inst.service_file});
    plan.push_back({.argv = {"systemctl", "--user", "daemon-reload"}});
    if (remove_exe) plan.push_back({.remove = inst.executable});
  } else if (inst.manager == ServiceManager::process) {
    if (!inst.service_file.empty()) plan.push_back({.remove = inst.service_file});
    if (!inst.pid_file.empty()) plan.push_back({.remove = inst.pid_file});
    if (remove_exe) plan.push_back({.remove = inst.executable});
  } else {
    if (!inst.service_file.empty()) plan.push_back({.remove = inst.service_file});
    if (remove_exe) plan.push_back({.remove = inst.executable});
    // Placed last because it may end this process before anything after it runs; may_end_us makes
    // carry_out unblock SIGTERM first. The target is gui/<uid>/<label>, e.g. gui/501/com.x.
    plan.push_back(
        {.argv = {"launchctl", "bootout", "gui/" + std::to_string(inst.uid) + "/" + inst.label},
         .may_end_us = true});
  }
  if (!remove_exe) {
    plan.push_back({.note = "keeping " + inst.executable.string() +
                            ": it does not lie inside the application directory"});
  }
  return plan;
}

void carry_out(const std::vector<Step>& plan) {
  for (const Step& step : plan) {
    // A step may carry a note and an action; the note is logged first.
    if (!step.note.empty()) event_log::write(step.note);
    if (!step.argv.empty()) {
      event_log::write("running " + joined(step.argv));
      // Done just before the command, since the service manager may stop this process while it
      // runs.
      if (step.may_end_us) allow_termination();
      // Enough output to explain a failure in the log.
      sys::Expected<sys::ProcResult> r =
          sys::run_process(step.argv, {.timeout_seconds = COMMAND_TIMEOUT_SECONDS,
                                       .errors = sys::Errors::merged,
                                       .max_output_bytes = 16384});
      // No value means the command could not be started at all; otherwise a non-zero status or a
      // timeout is logged with the program name and the merged output, trailing line ends trimmed,
      // e.g. "systemctl exited with status 1: ...".
      if (!r) {
        event_log::write(r.error());
      } else if (r->status != 0 || r->timed_out) {
        std::string out = r->out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        event_log::write(
            step.argv[0] +
            (r->timed_out ? " timed out" : " exited with status " + std::to_string(r->status)) +
            (out.empty() ? "" : ": " + out));
      }
      // A step with a command never reaches the removal below, so argv wins over remove.
      continue;
    }
    if (step.remove.empty()) continue;
    std::error_code ec;
    // fs::remove returns false with no error when the file is already absent, and that case logs
    // nothing.
    if (fs::remove(step.remove, ec)) {
      event_log::write("removed " + step.remove.string());
    } else if (ec) {
      event_log::write("cannot remove " + step.remove.string() + ": " + ec.message());
    }
  }
}

}  // namespace watchdog
