#pragma once
// messages.db as the bridge writes it: the schema, the user's sent messages and the
// simulated account's received ones, and the lookup of a message's media. Every operation opens its
// own connection, because the server reads the same file from another process at any moment.
#include <filesystem>
#include <optional>
#include <string>

#include "import/zone.h"
#include "sys/expected.h"
#include "sys/sys.h"

namespace store_db {

std::filesystem::path messages_db(const std::filesystem::path& store_dir);

// Creates messages.db when absent and any missing table or index; never drops or
// rewrites anything. Fails with the engine's message.
sys::Expected<void> ensure_schema(const std::filesystem::path& store_dir);

// Gives a store written before the trigram search indexes existed those indexes, filled from
// its rows, in one transaction: until the commit, readers see the store without them (and
// search it by scanning, as before); after it, with them complete. Leaves a store that has
// them, or no store file at all, alone. ensure_schema calls it first, because the schema it
// runs would otherwise create the indexes empty over existing rows. Fails with the engine's
// message.
sys::Expected<void> add_search_index(const std::filesystem::path& store_dir);

// A message the user sent from this computer.
struct SentMessage {
  std::string id;
  std::string chat_jid;
  std::string sender;      // the account's own phone number
  std::string content;     // the text, or a file's caption
  std::string timestamp;   // see now_timestamp()
  std::string media_type;  // empty for text
  std::string filename;    // the sent file's name, empty for text
};

// Stores `m` as the user's own (is_from_me 1) in one transaction: the chat row is created
// when new and its last_message_time moves forward, never back. Fails with the engine's
// message, having stored nothing.
sys::Expected<void> record_sent(const std::filesystem::path& store_dir, const SentMessage& m);

// Stores `m` as a message a contact wrote (is_from_me 0; `sender` is the contact's number or
// lid, without server), with the chat row as record_sent keeps it: a contact's name already
// on the chat stays. Fails with the engine's message, having stored nothing.
sys::Expected<void> record_received(const std::filesystem::path& store_dir, const SentMessage& m);

struct MessageMedia {
  std::string media_type;  // empty when the message has no media
  std::string filename;    // may be empty
};

// The media fields of message `id` in chat `chat_jid`; nothing when no such message. Fails
// with the engine's message when the lookup itself failed.
sys::Expected<std::optional<MessageMedia>> find_media(const std::filesystem::path& store_dir,
                                                      const std::string& id,
                                                      const std::string& chat_jid);

// Whether messages.db already holds any chat or message (a store that has a history).
bool has_history(const std::filesystem::path& store_dir);

// Whether `jid` is a chat that came from an imported chat export (a row of imported_chats):
// nothing can be delivered to it. A store without that table, or without messages.db, has
// none. Only reads; fails with the engine's message when the store cannot be read.
sys::Expected<bool> is_imported_chat(const std::filesystem::path& store_dir,
                                     const std::string& jid);

// The zone the bridge writes its own rows' times in (what it sends and receives, the demo
// history), so that the service and a command run from any shell write the same offsets:
// store_meta's 'zone', recorded as `current` the first time a store has none, and never
// changed after. Fails with the engine's message.
sys::Expected<std::string> store_zone(const std::filesystem::path& store_dir,
                                      const std::string& current);

// store_zone with this machine's zone (TZ honoured), then looked up: the zone's name, or why
// it could not be had (the engine's message, or a zone this machine has no rules for).
sys::Expected<std::string> use_store_zone(const std::filesystem::path& store_dir);

// The zone recorded in the store, read only; nothing when there is no store or no zone yet.
std::optional<std::string> recorded_zone(const std::filesystem::path& store_dir);

// The zone of the bridge's own rows as its store records it; this machine's (TZ honoured)
// where the store records none this machine knows. Only reads.
zone::Zone bridge_zone(const std::filesystem::path& store_dir);

// The current time on the wall clock of `s` as lived in the bridge's zone, in the store's
// layout (the local wall clock and its UTC offset, six fractional digits), the layout imported
// rows and the demo history are written in too.
std::string now_timestamp(const std::filesystem::path& store_dir, const sys::Sys& s = sys::real());

}  // namespace store_db
