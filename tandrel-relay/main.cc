// tandrel-link: the bridge between the WhatsApp account and tandrel-server. Start-up
// order, the signal and watchdog loop, and shutdown; the work lives in the modules.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "import/zone.h"
#include "sys/files.h"
#include "tandrel-relay/account.h"
#include "tandrel-relay/config.h"
#include "tandrel-relay/demo_seed.h"
#include "tandrel-relay/event_log.h"
#include "tandrel-relay/http_api.h"
#include "tandrel-relay/import_command.h"
#include "tandrel-relay/process_command.h"
#include "tandrel-relay/receive_command.h"
#include "tandrel-relay/runtime_file.h"
#include "tandrel-relay/secrets.h"
#include "tandrel-relay/store_db.h"
#include "tandrel-relay/watchdog.h"

namespace {

namespace fs = std::filesystem;

// Only the development build knows its source tree; what ships names no build-machine path.
#ifdef TANDREL_RELAY_DIR
const fs::path DEVELOPMENT_STORE = fs::path(TANDREL_RELAY_DIR) / "store";
#else
const fs::path DEVELOPMENT_STORE;
#endif

// An anchor must be missing this many checks in a row: an extension update that replaces
// its directory must not make the bridge remove itself.
constexpr int ANCHOR_MISSES_TO_REMOVE = 2;

int fail(const std::string& why) {
  std::fprintf(stderr, "tandrel-link: %s\n", why.c_str());
  event_log::write("start-up failed: " + why);
  return 1;
}

// Two bridges on one store would overwrite each other's runtime.json and pairing state.
// The lock lasts as long as the process (the descriptor is never closed).
bool lock_store(const fs::path& store_dir) {
  int fd = ::open((store_dir / "bridge.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

enum class Ending { signal, anchor_gone, listener_died };

// Waits for SIGTERM or SIGINT; between signals, every `interval` seconds, follows the
// account's files and checks the anchor.
Ending serve(const config::Config& cfg, account::Account& acct, const http_api::Server& svr,
             const sigset_t& signals) {
  int misses = 0;
  const auto whole = static_cast<time_t>(cfg.watchdog_interval);
  const timespec interval{whole, static_cast<long>((cfg.watchdog_interval - whole) * 1e9)};
  for (;;) {
    int sig = sigtimedwait(&signals, nullptr, &interval);
    if (sig == SIGTERM || sig == SIGINT) {
      event_log::write(std::string("received ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                       ": shutting down");
      return Ending::signal;
    }
    if (sig < 0 && errno == EINTR) continue;
    if (!svr.running()) return Ending::listener_died;
    account::reconcile(acct);
    auto anchor = watchdog::anchor_path(cfg.store_dir, cfg.anchor_env);
    misses = anchor && watchdog::anchor_gone(*anchor) ? misses + 1 : 0;
    if (misses >= ANCHOR_MISSES_TO_REMOVE) {
      event_log::write("anchor " + anchor->string() + " is gone: removing the bridge");
      return Ending::anchor_gone;
    }
  }
}

// The store's zone, for --help: the one recorded, or the one the store would get.
std::string zone_help(const std::function<std::optional<std::string>(const std::string&)>& get_env,
                      const fs::path& fallback_store) {
  const auto store = config::store_dir(get_env, fallback_store);
  const std::optional<std::string> recorded =
      store ? store_db::recorded_zone(*store) : std::nullopt;
  return "\nTimes the bridge writes itself (sent, received, the demo history) are in the store's "
         "zone,\nfixed when the store is first prepared from TZ or this machine's zone: " +
         (recorded ? *recorded + "\n"
                   : zone::machine(get_env("TZ")).name() + " (not recorded yet)\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto get_env = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  if (!args.empty() && args[0] == "import") {
    return import_command::run({args.begin() + 1, args.end()}, get_env, DEVELOPMENT_STORE);
  }
  if (!args.empty() && args[0] == "process") {
    return process_command::run({args.begin() + 1, args.end()});
  }
  if (!args.empty() && args[0] == "receive") {
    return receive_command::run({args.begin() + 1, args.end()}, get_env, DEVELOPMENT_STORE);
  }
  config::Parsed parsed = config::parse(args, get_env, DEVELOPMENT_STORE);
  if (!parsed.config) {
    std::string out = parsed.output;
    if (parsed.exit_status == 0 && !args.empty() && (args[0] == "--help" || args[0] == "-h"))
      out += zone_help(get_env, DEVELOPMENT_STORE);
    std::fputs(out.c_str(), parsed.exit_status == 0 ? stdout : stderr);
    return parsed.exit_status;
  }
  const config::Config cfg = *parsed.config;

  // Block the termination signals before any thread starts, so every thread inherits the
  // mask and only serve() receives them, synchronously.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const fs::path executable = watchdog::own_executable();
  event_log::write("tandrel-link " TANDREL_VERSION " starting; store " + cfg.store_dir.string() +
                   "; " + watchdog::run_by(cfg.manager, cfg.label));
  if (auto made = sys::make_private_dir(cfg.store_dir); !made) return fail(made.error());
  if (!lock_store(cfg.store_dir)) {
    return fail("another tandrel-link already serves the store " + cfg.store_dir.string());
  }
  if (auto schema = store_db::ensure_schema(cfg.store_dir); !schema) {
    return fail("cannot prepare messages.db: " + schema.error());
  }
  // A store whose zone this machine lacks is still served, in this machine's zone.
  if (auto zone = store_db::use_store_zone(cfg.store_dir); !zone) {
    event_log::write("cannot use the store's time zone (" + zone.error() +
                     "): times are written in this machine's zone");
  } else {
    event_log::write("the bridge's own times are in the store's zone " + *zone);
  }
  if (cfg.seed_demo) {
    if (auto seeded = demo_seed::seed(cfg.store_dir); !seeded) {
      return fail("cannot seed the demo store: " + seeded.error());
    }
  }
  account::Account acct;
  acct.store_dir = cfg.store_dir;
  if (auto started = account::start(acct); !started) return fail(started.error());

  http_api::Server svr;
  int port = svr.listen(cfg.port);
  if (port <= 0) return fail("cannot listen on 127.0.0.1:" + std::to_string(cfg.port));
  const http_api::Context ctx{cfg.store_dir, &acct, secrets::random_hex(32), port,
                              secrets::random_hex(32)};
  svr.start(ctx);

  // The socket already listens (connections queue in the kernel), so the port can be
  // published before the accept loop runs.
  if (auto published = runtime_file::publish(cfg.store_dir, {port, ctx.token, ::getpid()});
      !published) {
    svr.stop();
    return fail("cannot publish runtime.json: " + published.error());
  }
  event_log::write("listening on http://127.0.0.1:" + std::to_string(port) +
                   "; pairing page http://127.0.0.1:" + std::to_string(port) + "/pair");

  Ending ending = serve(cfg, acct, svr, signals);

  // Withdraw the address first, so no client knocks on a port that is about to close.
  runtime_file::withdraw(cfg.store_dir);
  svr.stop();
  if (ending == Ending::anchor_gone) {
    watchdog::carry_out(
        watchdog::removal_plan({cfg.manager, cfg.label, static_cast<unsigned>(::getuid()),
                                cfg.service_file, executable, cfg.app_dir, cfg.pid_file}));
  }
  if (ending == Ending::listener_died) {
    event_log::write("the HTTP listener stopped unexpectedly");
    return 1;
  }
  event_log::write("stopped");
  return 0;
}
