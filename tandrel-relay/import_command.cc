/*
 * Runs the import subcommand, whose first argument picks the mode. With --list or --remove first,
 * run lists the store's imports or takes them back; otherwise it parses options and export files
 * and imports them. The store directory comes from config::store_dir and is bound to an
 * importer::Store by store_for. During an import, one callback redraws a progress line on a
 * terminal and another prints each file's outcome as it finishes. Exit status is 0 on success, 1
 * when the store fails or a file's import fails, and 2 for a usage error.
 */
#include "tandrel-relay/import_command.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "import/importer.h"
#include "import/zone.h"
#include "tandrel-relay/config.h"
#include "tandrel-relay/media_files.h"
#include "tandrel-relay/store_db.h"

namespace import_command {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A file that takes longer than this shows how far it has got, on a terminal only.
constexpr auto PROGRESS_AFTER = std::chrono::seconds(1);

// Prints to stderr and returns 2 so that callers can return it directly.
int usage_error(const std::string& why) {
  std::fprintf(stderr, "tandrel-link import: %s\nTry 'tandrel-link --help'.\n", why.c_str());
  return 2;
}

}  // namespace

// The lambdas capture store_dir by value, so the Store does not depend on the caller's path
// object. prepare sets up the schema, and media_path names where a chat message's upload lives.
importer::Store store_for(const fs::path& store_dir) {
  importer::Store s;
  s.dir = store_dir;
  s.prepare = [store_dir] { return store_db::ensure_schema(store_dir); };
  s.media_path = [store_dir](const std::string& chat_jid, const std::string& id) {
    return media_files::upload_path(store_dir, chat_jid, id);
  };
  return s;
}

sys::Expected<import_store::Removed> remove_with_copies(const importer::Store& store,
                                                        const std::vector<std::int64_t>& ids) {
  // Nothing on disk is touched unless the store removal succeeded.
  auto removed = importer::remove_imports(store, ids);
  if (!removed) return removed;
  std::error_code ec;
  // Each removed message that has a media type also loses its downloaded copy. Errors, such as the
  // copy never having existed, are collected in ec and ignored.
  for (const auto& m : removed->messages) {
    if (m.media_type.empty()) continue;
    fs::remove(media_files::download_path(store.dir, m.chat_jid, m.id, m.filename, m.media_type),
               ec);
  }
  return removed;
}

std::string usage() {
  return R"(Usage: tandrel-link import [--me NAME]... [--time-zone ZONE] [--chat-name NAME]
                          [--group | --individual] [--dry-run] FILE...
       tandrel-link import --list
       tandrel-link import --remove ID...

Imports chat exports of the phone app (a chat's menu, More, Export chat: a .txt without
media, a .zip with them) into the store, whether the bridge runs or not. Each file is
imported whole or not at all; importing it again adds only what is new.

Import options:
  --me NAME           the name (or number) the export gives you; repeat for several.
                      Without it, you are inferred where the export shows it.
  --time-zone ZONE    the zone the phone was in, an IANA name such as Europe/Berlin
                      (default: this computer's, TZ honoured)
  --chat-name NAME    the chat's name, when the file name does not give it
  --group             the chat is a group
  --individual        the chat is with one person
  --dry-run           read and report, write nothing
  --list              show every import, one a line, its ID first
  --remove ID...      take back what those imports brought (messages, their files, the
                      names and chats they made) unless the bridge or another import also
                      has it; then a file can be imported again with another zone or --me
)";
}

namespace {

// Prints one record_line per import to stdout; if the store cannot be read, it writes to stderr
// and exits with 1.
int list(const fs::path& store) {
  auto records = importer::list_imports(store_for(store));
  if (!records) {
    std::fprintf(stderr, "tandrel-link import: cannot read the store: %s\n",
                 records.error().c_str());
    return 1;
  }
  for (const auto& r : *records) std::printf("%s\n", importer::record_line(r).c_str());
  std::fflush(stdout);
  return 0;
}

int remove(const fs::path& store, const std::vector<std::int64_t>& ids) {
  auto removed = remove_with_copies(store_for(store), ids);
  if (!removed) {
    std::fprintf(stderr, "tandrel-link import: %s; nothing removed\n", removed.error().c_str());
    return 1;
  }
  // The import count is the number of IDs given, while the other counts come from what was
  // actually removed.
  std::printf("removed %s: %s, %s, %s\n",
              importer::counted(ids.size(), "import", "imports").c_str(),
              importer::counted(removed->messages.size(), "message", "messages").c_str(),
              importer::counted(removed->chats, "chat", "chats").c_str(),
              importer::counted(removed->names, "name", "names").c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int run(const std::vector<std::string>& args,
        const std::function<std::optional<std::string>(const std::string&)>& get_env,
        const fs::path& fallback_store) {
  // These modes work only as the first argument; met later in the list, they are a usage error.
  if (!args.empty() && (args[0] == "--list" || args[0] == "--remove")) {
    const bool listing = args[0] == "--list";
    std::vector<std::int64_t> ids;
    for (size_t i = 1; i < args.size(); ++i) {
      const std::string& a = args[i];
      // Any argument after --list is refused.
      if (listing) return usage_error("--list takes nothing more");
      // Unsigned decimal only, at most 18 digits, so stoll cannot overflow (the largest such value
      // is below 9.3 * 10^18).
      if (a.empty() || a.size() > 18 || a.find_first_not_of("0123456789") != std::string::npos) {
        return usage_error("not an import ID: '" + a + "'");
      }
      ids.push_back(std::stoll(a));
    }
    if (!listing && ids.empty()) return usage_error("--remove needs the ID of an import");
    // The store is looked up only after the arguments are known to be valid.
    auto store = config::store_dir(get_env, fallback_store);
    if (!store) return usage_error("WHATSAPP_DB_DIR is not set: it names the store directory");
    return listing ? list(*store) : remove(*store, ids);
  }
  importer::Options options;
  std::optional<std::string> zone;
  std::vector<importer::Input> inputs;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // An empty argument, a lone "-", anything not starting with '-', and everything after "--" is
    // an input file. Its display name is the path's last component.
    if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
      inputs.push_back({fs::path(arg), fs::path(arg).filename().string()});
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::optional<std::string> value;
    // Only long options split at '=': "--me=Ann" gives "Ann", and "--me=" gives an empty value
    // that is refused below.
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    // An inline value wins. Otherwise the next argument is consumed even if it looks like an
    // option, so "--me --dry-run" makes "--dry-run" the name. When nothing follows, the message is
    // printed here and the caller returns 2.
    auto take = [&](const char* what) -> std::optional<std::string> {
      if (value) return value;
      if (i + 1 < args.size()) return args[++i];
      usage_error(arg + " needs " + what);
      return std::nullopt;
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage().c_str(), stdout);
      return 0;
    } else if (arg == "--me") {
      auto v = take("a name");
      if (!v) return 2;
      if (v->empty()) return usage_error("--me needs a name");
      options.me.push_back(*v);
    } else if (arg == "--time-zone") {
      auto v = take("a zone such as Europe/Berlin");
      if (!v) return 2;
      zone = *v;
    } else if (arg == "--chat-name") {
      auto v = take("a name");
      if (!v) return 2;
      if (v->empty()) return usage_error("--chat-name needs a name");
      options.chat_name = *v;
    } else if ((arg == "--group" || arg == "--individual") && !value) {
      const bool group = arg == "--group";
      if (options.group && *options.group != group) {
        return usage_error("--group and --individual exclude each other");
      }
      options.group = group;
    } else if (arg == "--list" || arg == "--remove") {
      return usage_error(arg + " goes first and alone");
    } else if (arg == "--dry-run" && !value) {
      options.dry_run = true;
    } else {
      // The message quotes the argument as typed, including any "=value".
      return usage_error("unknown option '" + args[i] + "'");
    }
  }
  if (inputs.empty()) return usage_error("no export file given");
  auto store = config::store_dir(get_env, fallback_store);
  if (!store) return usage_error("WHATSAPP_DB_DIR is not set: it names the store directory");
  // An unknown zone name is a usage error carrying zone::find's message. Without --time-zone, the
  // machine's zone is used.
  if (zone) {
    auto found = zone::find(*zone);
    if (!found) return usage_error(found.error());
    options.zone = *found;
  } else {
    options.zone = zone::machine();
  }

  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  Clock::time_point file_start = Clock::now();
  std::optional<std::string> current;  // the file whose progress is timed
  size_t first_read = 0;               // its count when the timing began
  bool shown = false;
  // The timer restarts whenever the file name changes, and the rate counts from the first figure
  // seen for that file. For example, 5000 read 2 seconds after a first callback at 1000 gives 2000
  // per second. "\r\033[K" returns to the line's start and clears it, so the line redraws in
  // place.
  importer::Progress progress = [&](const std::string& name, size_t read) {
    if (!terminal) return;
    if (name != current) {
      current = name;
      file_start = Clock::now();
      first_read = read;
    }
    auto elapsed = Clock::now() - file_start;
    if (elapsed < PROGRESS_AFTER) return;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const auto rate = static_cast<size_t>(static_cast<double>(read - first_read) / seconds);
    std::fprintf(stdout, "\r\033[K%s: %s read (%s per second)", name.c_str(),
                 importer::counted(read, "message", "messages").c_str(),
                 importer::grouped(rate).c_str());
    std::fflush(stdout);
    shown = true;
  };
  // Each file's line as soon as it is done, in input order.
  int status = 0;
  // Clears any progress line before the outcome is printed. It also resets current so the next
  // file's timing starts afresh, even under the same name.
  importer::Finished finished = [&](const importer::FileOutcome& o) {
    if (shown) std::fputs("\r\033[K", stdout);
    shown = false;
    current.reset();
    if (o.imported) {
      std::fprintf(stdout, "%s\n", importer::summary_line(o).c_str());
    } else {
      // stdout is flushed before the error goes to stderr, so on a shared terminal the lines keep
      // their order. Once any file fails, status stays 1.
      std::fflush(stdout);
      std::fprintf(stderr, "tandrel-link import: %s: %s\n", o.name.c_str(), o.error.c_str());
      status = 1;
    }
    std::fflush(stdout);
  };
  importer::import_files(store_for(*store), options, inputs, progress, finished);
  std::fflush(stdout);
  return status;
}

}  // namespace import_command
