#include "tandrel-relay/receive_command.h"

#include <cstdio>

#include "tandrel-relay/account.h"
#include "tandrel-relay/arguments.h"
#include "tandrel-relay/config.h"
#include "tandrel-relay/receiving.h"
#include "tandrel-relay/store_db.h"

namespace receive_command {
namespace {

namespace fs = std::filesystem;

int usage_error(const std::string& why) {
  std::fprintf(stderr, "tandrel-link receive: %s\nTry 'tandrel-link --help'.\n", why.c_str());
  return 2;
}

}  // namespace

std::string usage() {
  return R"(Usage: tandrel-link receive --from NUMBER_OR_JID --text TEXT

Makes a message arrive on the simulated account as if the contact NUMBER_OR_JID (a phone
number with country code, or a JID such as 4915123456789@s.whatsapp.net) wrote TEXT. It is
stored as the bridge stores what it receives, whether the bridge runs or not; the account
must be linked. Prints the message's ID and chat.
)";
}

int run(const std::vector<std::string>& args,
        const std::function<std::optional<std::string>(const std::string&)>& get_env,
        const fs::path& fallback_store) {
  std::optional<std::string> from, text;
  arguments::Reader read(args);
  while (auto item = read.next()) {
    const std::string& arg = item->name;
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage().c_str(), stdout);
      return 0;
    }
    if (arg != "--from" && arg != "--text")
      return usage_error("unknown argument '" + item->given + "'");
    std::optional<std::string>& slot = arg == "--from" ? from : text;
    if (slot) return usage_error(arg + " given twice");
    auto value = read.value();
    if (!value) {
      return usage_error(arg + (arg == "--from" ? " needs a number or JID" : " needs a text"));
    }
    slot = *value;
  }
  if (!from) return usage_error("--from is missing: the contact the message comes from");
  if (!text) return usage_error("--text is missing: the message");
  auto store = config::store_dir(get_env, fallback_store);
  if (!store) return usage_error("WHATSAPP_DB_DIR is not set: it names the store directory");
  std::error_code ec;
  const bool linked = fs::exists(account::device_store(*store), ec);
  // The bridge gives the store its tables when it starts; a linked store it has not served
  // since an upgrade gets any that are new. An unlinked one is left as it is.
  if (linked) {
    if (auto schema = store_db::ensure_schema(*store); !schema) {
      std::fprintf(stderr, "tandrel-link receive: cannot prepare messages.db: %s\n",
                   schema.error().c_str());
      return 1;
    }
    // The service's offsets, whatever zone this shell has.
    if (auto zone = store_db::use_store_zone(*store); !zone) {
      std::fprintf(stderr,
                   "tandrel-link receive: cannot use the store's time zone (%s): the time is "
                   "written in this shell's zone\n",
                   zone.error().c_str());
    }
  }
  const receiving::Outcome o = receiving::receive(*store, linked, *from, *text);
  if (!o.success) {
    std::fprintf(stderr, "tandrel-link receive: %s\n", o.message.c_str());
    return 1;
  }
  std::fprintf(stdout, "%s %s\n", o.id.c_str(), o.chat_jid.c_str());
  return 0;
}

}  // namespace receive_command
