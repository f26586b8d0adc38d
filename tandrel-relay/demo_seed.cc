#include "tandrel-relay/demo_seed.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "import/zone.h"
#include "store/sqlite.h"
#include "storegen/storegen.h"
#include "sys/files.h"
#include "tandrel-relay/account.h"
#include "tandrel-relay/event_log.h"
#include "tandrel-relay/media_files.h"
#include "tandrel-relay/store_db.h"

namespace demo_seed {
namespace {

namespace fs = std::filesystem;

// The demo history's own messages and the ones sent from here must come from one number.
static_assert(std::string_view(storegen::MY_PHONE) == account::OWN_NUMBER);

// A few hundred messages over some weeks, as a person's phone might hold.
constexpr std::int64_t DEMO_MESSAGES = 400;
constexpr std::uint64_t DEMO_SEED = 1;

// The stored text of a demo time in zone `z`: the bridge's layout with the offset in force
// then, or nothing for a time inside the hour that clocks skip going forward, which no instant
// shows.
std::optional<std::string> stored_time(const zone::Zone& z, std::int64_t wall_seconds) {
  const zone::Civil c = zone::civil_of(wall_seconds);
  const zone::Offsets o = zone::offsets_at(z, c);
  if (o.kind == zone::Offsets::gap) return std::nullopt;
  return zone::stamp(c, 0, o.first);
}

}  // namespace

sys::Expected<void> seed(const fs::path& store_dir, const sys::Sys& s) {
  if (store_db::has_history(store_dir)) {
    event_log::write("the store already has a history: not seeding the demo");
    return {};
  }
  std::string error;
  sqlite::Db db = sqlite::open(store_db::messages_db(store_dir), SQLITE_OPEN_READWRITE, 5000, error,
                               "cannot open messages.db");
  if (!db) return sys::Unexpected{error};
  std::vector<fs::path> written;
  storegen::Options options;
  options.seed = DEMO_SEED;
  options.messages = DEMO_MESSAGES;
  // The history ends just before now, so that "last Friday" in it is last Friday and what is
  // sent from here comes after it; its times are written as the bridge writes sent ones.
  const zone::Zone z = store_db::bridge_zone(store_dir);
  const auto now = s.wall_now();
  options.end_time = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count() +
                     zone::offset_at(z, now);
  options.stored_time = [z](std::int64_t wall) { return stored_time(z, wall); };
  options.on_media = [&](const storegen::MediaItem& item) {
    // Kept where the simulated account keeps every media message's bytes, so that
    // downloads of the demo's media work like those of sent files.
    fs::path blob = media_files::upload_path(store_dir, item.chat_jid, item.message_id);
    sys::or_throw(sys::make_private_dir(blob.parent_path().parent_path()));
    sys::or_throw(sys::make_private_dir(blob.parent_path()));
    sys::or_throw(sys::write_file_replacing(blob, item.bytes, 0600));
    written.push_back(blob);
  };
  storegen::Summary summary;
  try {
    summary = storegen::generate_into(db.get(), options);
  } catch (const std::exception& e) {
    error = e.what();
  }
  db.reset();
  if (!error.empty()) {
    std::error_code ec;
    for (const auto& p : written) fs::remove(p, ec);
    return sys::Unexpected{error};
  }
  if (auto linked = account::write_device_store(store_dir); !linked) return linked;
  event_log::write("seeded the demo history: " + std::to_string(summary.chats) + " chats, " +
                   std::to_string(summary.messages) + " messages, " +
                   std::to_string(summary.media) + " with media; the account is linked");
  return {};
}

}  // namespace demo_seed
