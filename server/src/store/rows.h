#pragma once
// Reading the row layouts shared by the queries (module-private to the store).
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "store/db.h"
#include "store/records.h"
#include "store/search.h"

namespace store {

// The eight message columns, in row order: timestamp, sender, chat name, content,
// is_from_me, chat JID, message ID, media type.
inline constexpr char MESSAGE_COLUMNS[] =
    "messages.timestamp, messages.sender, chats.name, messages.content, messages.is_from_me, "
    "chats.jid, messages.id, messages.media_type";

// Messages with their chat; messages whose chat has no row are left out.
inline constexpr char MESSAGES_WITH_CHATS[] =
    " FROM messages JOIN chats ON messages.chat_jid = chats.jid";

// Builds a Message from the eight message columns starting at column `first`. A timestamp
// that is null or not ISO 8601 throws std::runtime_error.
Message _read_message_row(const Statement& st, int first = 0);

// Builds a Chat from the six chat columns: jid, name, last_message_time, then the latest
// message's content, sender and is_from_me. An empty or null time is read as none.
Chat _read_chat_row(const Statement& st);

// The names an import learnt (contact_names) for the people no chat row names, looked up once
// per JID on one call's connection. A store without that table names nobody. The schema is
// asked (through the call's `indexes`) only when a name is missing: most calls name everyone
// from the chats and never need it. `conn` and `indexes` must outlive it.
class ImportedNames {
 public:
  ImportedNames(const Connection& conn, SearchIndexes& indexes) : conn_(conn), indexes_(indexes) {}

  // Gives `name` the name learnt for `jid` when it is null or empty and there is one.
  void fill(std::optional<std::string>& name, const std::string& jid);
  void fill(Message& m) { fill(m.chat_name, m.chat_jid); }
  void fill(Chat& c) { fill(c.name, c.jid); }

 private:
  const Connection& conn_;
  SearchIndexes& indexes_;
  std::unique_ptr<Statement> lookup_;  // prepared at the first name asked for
  std::map<std::string, std::optional<std::string>> known_;
};

}  // namespace store
