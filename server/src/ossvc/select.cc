#include "ossvc/select.h"

#include <stdexcept>

namespace ossvc {

bool systemd_user_answers(const sys::Sys& s) {
  try {
    return s.run({"systemctl", "--user", "show-environment"}).status == 0;
  } catch (const std::exception&) {
    return false;  // no systemctl to ask
  }
}

Backend select_backend(const std::string& platform_name, const sys::Sys& s) {
  if (platform_name == "darwin") return launchd_backend();
  if (platform_name.starts_with("linux")) {
    return systemd_user_answers(s) ? systemd_backend() : process_backend();
  }
  if (platform_name == "win32" || platform_name == "windows" ||
      platform_name.starts_with("cygwin")) {
    return windows_backend();
  }
  throw std::runtime_error("unsupported platform: " + platform_name);
}

std::string platform_name() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__CYGWIN__)
  return "cygwin";
#elif defined(_WIN32)
  return "win32";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(__NetBSD__)
  return "netbsd";
#else
  return "unknown";
#endif
}

const Backend& backend(const sys::Sys& s) {
  // A throwing initialiser leaves the static uninitialised, so an unsupported platform
  // keeps failing with the same message rather than handing out an empty record.
  static const Backend selected = select_backend(platform_name(), s);
  return selected;
}

BackendChoice platform_backend(const sys::Sys& s) {
  return [&s]() -> const Backend& { return backend(s); };
}

BackendChoice chosen(const Backend& b) {
  return [&b]() -> const Backend& { return b; };
}

}  // namespace ossvc
