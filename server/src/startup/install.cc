#include "startup/install.h"

#include <sys/stat.h>

#include "bridge/endpoint.h"
#include "linking/link.h"
#include "sys/files.h"

namespace startup {

namespace fs = std::filesystem;

namespace {

// A KEY=value line holds one line: the manager's words may hold several.
std::string _one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

int _cli_install(const sys::Sys& s, const ossvc::Backend& backend, startup::Mode mode,
                 const fs::path& self_exe, std::ostream& out) {
  if (mode != startup::Mode::packaged) {
    s.log("ERROR: --install only works from the packaged binary.");
    return 2;
  }
  const fs::path app_dir = backend.data_dir(s);
  sys::or_throw(sys::make_dirs(app_dir, 0700));

  // Tie the bridge to the data directory rather than to wherever this copy was started from.
  s.set_env("WHATSAPP_ANCHOR", app_dir.string());
  const startup::Outcome started = startup::bootstrap(s, ossvc::chosen(backend), mode, self_exe);
  const std::string store = started.store.value_or("");

  const fs::path source = fs::canonical(self_exe);
  const fs::path dest = app_dir / "bin" / source.filename();
  if (fs::weakly_canonical(dest) != source) {
    sys::or_throw(sys::make_dirs(dest.parent_path(), 0755));
    // An MCP host may be running the installed copy right now: replace it by renaming a new
    // file over it, so that the running program keeps its old file.
    sys::or_throw(sys::copy_file_replacing(source, dest));
    fs::permissions(dest, static_cast<fs::perms>(0755), fs::perm_options::replace);
    backend.dequarantine(s, dest);
  }

  std::string root;
  bool logged_in = false;
  // A service its manager refused to start will not answer however long we wait.
  const int attempts = started.service_error.empty() ? INSTALL_PROBE_ATTEMPTS : 0;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    linking::Probe p = linking::_probe_bridge(s, INSTALL_PROBE_TIMEOUT);
    if (p.reachable) {
      std::string url = bridge::bridge_url(s);
      root = url.substr(0, url.rfind("/api"));
      logged_in = p.logged_in;
      if (logged_in) break;
    }
    s.sleep(INSTALL_PROBE_PAUSE);
  }

  out << "APP_DIR=" << app_dir.string() << "\n"
      << "STORE=" << store << "\n"
      << "TANDREL_SERVER=" << dest.string() << "\n"
      << "PAIR_URL=" << (root.empty() ? "" : root + "/pair") << "\n"
      << "LOGGED_IN=" << (logged_in ? "1" : "0") << "\n"
      << "SERVICE_MANAGER=" << backend.MANAGER << "\n"
      << "SERVICE_ERROR=" << _one_line(started.service_error) << "\n";
  out.flush();
  return root.empty() ? INSTALL_NO_BRIDGE : 0;
}

}  // namespace startup
