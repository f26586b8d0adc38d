#pragma once
// The bridge's name with each service manager. The server installs the service under it, and
// the bridge names the same service when its anchor is gone and it removes itself, so both
// programs read it from here.
namespace ossvc {

// The systemd user unit is LABEL.service; the Windows backend takes the same name.
inline constexpr char SYSTEMD_LABEL[] = "tandrel-bridge";
// The launchd agent's Label, and its property list LABEL.plist.
inline constexpr char LAUNCHD_LABEL[] = "com.tandrel.bridge";

// The search path the bridge runs with on Linux, under systemd and as a plain process alike:
// a service gets none of the user's own.
inline constexpr char LINUX_SERVICE_PATH[] = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

}  // namespace ossvc
