// The Windows backend: where the files would live. There is no service support yet, so
// service work fails and nothing is ever loaded.
#include <stdexcept>
#include <string>

#include "ossvc/labels.h"
#include "ossvc/select.h"
#include "sys/files.h"

namespace fs = std::filesystem;

namespace ossvc {
namespace {

const char* const LABEL = SYSTEMD_LABEL;

[[noreturn]] void _not_implemented() {
  throw std::runtime_error("Windows service install not implemented yet");
}

fs::path _data_dir(const sys::Sys& s) {
  std::string local = sys::env_or_empty(s, "LOCALAPPDATA");
  fs::path base = local.empty() ? sys::home_dir(s) / "AppData" / "Local" : fs::path(local);
  return base / "tandrel";
}

}  // namespace

Backend windows_backend() {
  return Backend{
      .LABEL = LABEL,
      .MANAGER = "windows",
      .bridge_exe_name = "tandrel-link.exe",
      .data_dir = _data_dir,
      .service_file =
          [](const sys::Sys& s) { return _data_dir(s) / (std::string(LABEL) + ".xml"); },
      .dequarantine = [](const sys::Sys&, const fs::path&) {},
      .install_service = [](const sys::Sys&, const fs::path&, const Env&, const fs::path&,
                            const fs::path&) -> bool { _not_implemented(); },
      .service_loaded = [](const sys::Sys&) { return false; },
      .reload_service = [](const sys::Sys&) { _not_implemented(); },
  };
}

}  // namespace ossvc
