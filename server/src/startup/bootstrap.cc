#include "startup/bootstrap.h"

#include "sys/digest.h"
#include "sys/files.h"

namespace fs = std::filesystem;

namespace startup {
namespace {

// The installed bridge runs as the user and holds the user's messages: nobody else needs
// to enter these directories.
const unsigned _DIR_MODE = 0700;
const unsigned _BIN_MODE = 0755;
const unsigned _ANCHOR_MODE = 0644;

bool _set_and_not_empty(const sys::Sys& s, const std::string& name) {
  return !sys::env_or_empty(s, name).empty();
}

}  // namespace

Paths paths(const sys::Sys& s, const ossvc::Backend& backend) {
  Paths p;
  p.LABEL = backend.LABEL;
  p.APP_DIR = backend.data_dir(s);
  p.STORE_DIR = p.APP_DIR / "store";
  p.APP_BIN = p.APP_DIR / "bin" / backend.bridge_exe_name;
  p.SERVICE_FILE = backend.service_file(s);
  p.LOG_PATH = p.APP_DIR / "bridge.log";
  return p;
}

std::optional<std::pair<fs::path, fs::path>> _bundle_dirs(Mode mode, const fs::path& self_exe) {
  if (mode != Mode::packaged) return std::nullopt;
  fs::path bin = fs::canonical(self_exe).parent_path();
  return std::make_pair(bin, bin.parent_path());
}

Outcome bootstrap(const sys::Sys& s, const ossvc::BackendChoice& choose, Mode mode,
                  const fs::path& self_exe) {
  if (_set_and_not_empty(s, "WHATSAPP_SKIP_BOOTSTRAP")) {
    // Only an absent value is filled in: an empty one was set on purpose.
    if (!s.get_env("WHATSAPP_DB_DIR"))
      s.set_env("WHATSAPP_DB_DIR", paths(s, choose()).STORE_DIR.string());
    return {s.get_env("WHATSAPP_DB_DIR")};
  }
  if (mode != Mode::packaged) return {s.get_env("WHATSAPP_DB_DIR")};

  const ossvc::Backend& backend = choose();
  Paths p = paths(s, backend);
  auto [bin_dir, bundle_dir] = *_bundle_dirs(mode, self_exe);
  s.set_env("WHATSAPP_DB_DIR", p.STORE_DIR.string());
  sys::or_throw(sys::make_dirs(p.APP_BIN.parent_path(), _DIR_MODE));
  sys::or_throw(sys::make_dirs(p.STORE_DIR, _DIR_MODE));

  bool bridge_changed = false;
  fs::path bundled = bin_dir / backend.bridge_exe_name;
  std::optional<std::string> bundled_digest = sys::or_throw(sys::sha256_file_hex(bundled));
  if (bundled_digest && bundled_digest != sys::or_throw(sys::sha256_file_hex(p.APP_BIN))) {
    // APP_BIN may be the running bridge: the copy is renamed over it, so the running
    // process keeps its old file until the reload below restarts it.
    sys::or_throw(sys::copy_file_replacing(bundled, p.APP_BIN));
    fs::permissions(p.APP_BIN, static_cast<fs::perms>(_BIN_MODE));
    backend.dequarantine(s, p.APP_BIN);
    bridge_changed = true;
  }

  std::string anchor = sys::env_or_empty(s, "WHATSAPP_ANCHOR");
  if (anchor.empty()) anchor = bundle_dir.string();
  try {
    sys::or_throw(sys::write_file_replacing(p.STORE_DIR / "anchor", anchor, _ANCHOR_MODE));
  } catch (const std::exception&) {
    // Not worth failing start-up for: the service environment carries the anchor too.
  }

  ossvc::Env env = {
      {"WHATSAPP_DB_DIR", p.STORE_DIR.string()},
      {"WHATSAPP_APP_DIR", p.APP_DIR.string()},
      {"WHATSAPP_ANCHOR", anchor},
      {"WHATSAPP_SERVICE_FILE", p.SERVICE_FILE.string()},
      {"WHATSAPP_LABEL", p.LABEL},
      {"WHATSAPP_SERVICE_MANAGER", backend.MANAGER},
  };
  bool definition_changed = backend.install_service(s, p.APP_BIN, env, p.STORE_DIR, p.LOG_PATH);
  Outcome outcome{p.STORE_DIR.string()};
  if (definition_changed || bridge_changed || !backend.service_loaded(s)) {
    try {
      backend.reload_service(s);
    } catch (const std::exception& e) {
      outcome.service_error = e.what();
      s.log("tandrel-server: the bridge did not start: " + outcome.service_error);
    }
  }
  return outcome;
}

}  // namespace startup
