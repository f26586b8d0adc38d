#include "tandrel-relay/config.h"

#include <cstdlib>

#include "tandrel-relay/arguments.h"
#include "tandrel-relay/import_command.h"
#include "tandrel-relay/process_command.h"
#include "tandrel-relay/receive_command.h"
#include "tandrel-relay/watchdog.h"

namespace config {
namespace {

namespace fs = std::filesystem;

std::optional<int> parse_port(const std::string& s) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  int port = std::stoi(s);
  if (port > 65535) return std::nullopt;
  return port;
}

std::optional<double> parse_seconds(const std::string& s) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end != '\0' || !(v > 0) || v > 3600) return std::nullopt;
  return v;
}

Parsed usage_error(const std::string& why) {
  return {std::nullopt, 2, "tandrel-link: " + why + "\nTry 'tandrel-link --help'.\n"};
}

}  // namespace

std::string usage() {
  return R"(Usage: tandrel-link [--port N] [--seed-demo] [--watchdog-interval SECONDS]
       tandrel-link import [OPTIONS] FILE...
       tandrel-link receive --from NUMBER_OR_JID --text TEXT

The Tandrel bridge: keeps the WhatsApp account (here a simulated one) linked and serves
the local HTTP API on 127.0.0.1 that tandrel-server drives.

Options:
  --port N                      listen on port N (default 0: a free port the kernel picks)
  --seed-demo                   fill an empty store with a demo history and link the account
  --watchdog-interval SECONDS   how often to check the anchor path (default 5)
  --help                        show this text
  --version                     show the version

Environment:
  WHATSAPP_DB_DIR        the store directory (messages.db, whatsapp.db, runtime.json, qr.png)
  WHATSAPP_APP_DIR       the application directory the bridge is installed in
  WHATSAPP_ANCHOR        the anchor path, when the store holds no anchor file
  WHATSAPP_SERVICE_FILE  the service definition to remove once the anchor is gone
  WHATSAPP_LABEL         the service label
  WHATSAPP_SERVICE_MANAGER  what runs the bridge: systemd, launchd or process (a plain process)
  WHATSAPP_PID_FILE      where a plain process's id is recorded, to remove with the service

)" + import_command::usage() +
         "\n" + receive_command::usage() + "\n" + process_command::usage();
}

std::optional<fs::path> store_dir(
    const std::function<std::optional<std::string>(const std::string&)>& get_env,
    const fs::path& fallback_store) {
  std::string store = get_env("WHATSAPP_DB_DIR").value_or("");
  if (store.empty() && fallback_store.empty()) return std::nullopt;
  std::error_code ec;
  return fs::absolute(store.empty() ? fallback_store : fs::path(store), ec).lexically_normal();
}

Parsed parse(const std::vector<std::string>& args,
             const std::function<std::optional<std::string>(const std::string&)>& get_env,
             const std::filesystem::path& fallback_store) {
  Config c;
  arguments::Reader read(args);
  while (auto item = read.next()) {
    const std::string& arg = item->name;
    if (arg == "--help" || arg == "-h") return {std::nullopt, 0, usage()};
    if (arg == "--version") return {std::nullopt, 0, "tandrel-link " TANDREL_VERSION "\n"};
    if (arg == "--seed-demo" && !item->inline_value) {
      c.seed_demo = true;
    } else if (arg == "--port") {
      auto v = read.value();
      auto port = v ? parse_port(*v) : std::nullopt;
      if (!port) return usage_error("--port needs a port number from 0 to 65535");
      c.port = *port;
    } else if (arg == "--watchdog-interval") {
      auto v = read.value();
      auto secs = v ? parse_seconds(*v) : std::nullopt;
      if (!secs) return usage_error("--watchdog-interval needs a number of seconds (0 to 3600)");
      c.watchdog_interval = *secs;
    } else {
      return usage_error("unknown argument '" + item->given + "'");
    }
  }

  auto env = [&](const char* name) { return get_env(name).value_or(""); };
  auto store = store_dir(get_env, fallback_store);
  if (!store) return usage_error("WHATSAPP_DB_DIR is not set: it names the store directory");
  c.store_dir = *store;
  c.app_dir = env("WHATSAPP_APP_DIR");
  c.anchor_env = env("WHATSAPP_ANCHOR");
  c.service_file = env("WHATSAPP_SERVICE_FILE");
  if (auto manager = watchdog::manager_named(env("WHATSAPP_SERVICE_MANAGER"))) c.manager = *manager;
  c.pid_file = env("WHATSAPP_PID_FILE");
  c.label = env("WHATSAPP_LABEL");
  if (c.label.empty()) c.label = watchdog::default_label(c.manager);
  return {c, 0, ""};
}

}  // namespace config
