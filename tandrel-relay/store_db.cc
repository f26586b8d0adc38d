#include "tandrel-relay/store_db.h"

#include "schema/messages_sql.h"
#include "store/sqlite.h"

namespace store_db {
namespace {

namespace fs = std::filesystem;

using sqlite::bind_text;
using sqlite::bind_text_or_null;
using sqlite::exec;
using sqlite::prepare;
using sqlite::Stmt;

// The server holds short read locks; wait for them rather than failing a send.
constexpr int BUSY_TIMEOUT_MS = 5000;

sqlite::Db open(const fs::path& store_dir, std::string& error,
                int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
  return sqlite::open(messages_db(store_dir), flags, BUSY_TIMEOUT_MS, error);
}

// The internal steps report "" for success, so that a run of them can stop at the first
// failure; a public operation hands its outcome on as an Expected.
sys::Expected<void> outcome(std::string error) {
  if (error.empty()) return {};
  return sys::Unexpected{std::move(error)};
}

std::string text_column(sqlite3_stmt* s, int col) {
  return sqlite::column_text(s, col).value_or("");
}

}  // namespace

fs::path messages_db(const fs::path& store_dir) { return store_dir / "messages.db"; }

sys::Expected<void> ensure_schema(const fs::path& store_dir) {
  if (auto indexed = add_search_index(store_dir); !indexed) return indexed;
  std::error_code ec;
  std::string error;
  sqlite::Db db = open(store_dir, error);
  if (!db) return outcome(error);
  // The history is private whatever made the file: the server's first call may have
  // created it empty under the user's umask before the bridge fills it.
  const fs::path db_file = messages_db(store_dir);
  fs::permissions(db_file, fs::perms::owner_read | fs::perms::owner_write, ec);
  // WAL lets the server read while the bridge writes; with a rollback journal each write
  // locks readers out. The mode is kept in the file. Where WAL is not possible the store
  // still works in its old mode, so a failure here is not one of start-up.
  exec(db.get(), "PRAGMA journal_mode=WAL");
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path side = db_file.string() + suffix;
    if (fs::exists(side, ec)) {
      fs::permissions(side, fs::perms::owner_read | fs::perms::owner_write, ec);
    }
  }
  return outcome(exec(db.get(), MESSAGES_SCHEMA_SQL));
}

sys::Expected<void> add_search_index(const fs::path& store_dir) {
  std::error_code ec;
  if (!fs::exists(messages_db(store_dir), ec)) return {};
  std::string error;
  sqlite::Db db = open(store_dir, error);
  if (!db) return outcome(error);
  auto missing = [&](const char* table) {
    Stmt s =
        prepare(db.get(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", error);
    if (!s) return false;
    bind_text(s.get(), 1, table);
    return sqlite3_step(s.get()) == SQLITE_DONE;
  };
  if (!missing("messages_fts") && !missing("chats_fts")) return outcome(error);
  if (error = exec(db.get(), "BEGIN IMMEDIATE"); !error.empty()) return outcome(error);
  // Asked again under the write lock: another writer may have added them meanwhile.
  const bool messages = missing("messages_fts");
  const bool chats = missing("chats_fts");
  // The schema adds whatever is missing (the indexes and their triggers) and keeps the rest.
  if (error.empty()) error = exec(db.get(), MESSAGES_SCHEMA_SQL);
  if (error.empty() && messages)
    error = exec(db.get(), "INSERT INTO messages_fts(messages_fts) VALUES ('rebuild')");
  if (error.empty() && chats)
    error = exec(db.get(), "INSERT INTO chats_fts(chats_fts) VALUES ('rebuild')");
  if (!error.empty()) {
    exec(db.get(), "ROLLBACK");
    return outcome(error);
  }
  return outcome(exec(db.get(), "COMMIT"));
}

namespace {

// The one transaction both directions share; only is_from_me tells them apart.
sys::Expected<void> record(const fs::path& store_dir, const SentMessage& m, bool from_me) {
  std::string error;
  sqlite::Db db = open(store_dir, error);
  if (!db) return outcome(error);
  // IMMEDIATE takes the write lock up front, so the busy wait covers the whole
  // transaction instead of failing half-way on a lock upgrade.
  if (error = exec(db.get(), "BEGIN IMMEDIATE"); !error.empty()) return outcome(error);
  Stmt chat = prepare(db.get(),
                      "INSERT INTO chats (jid, name, last_message_time) VALUES (?1, NULL, ?2) "
                      "ON CONFLICT(jid) DO UPDATE SET last_message_time = ?2 "
                      "WHERE last_message_time IS NULL OR last_message_time < ?2",
                      error);
  if (chat) {
    bind_text(chat.get(), 1, m.chat_jid);
    bind_text(chat.get(), 2, m.timestamp);
    if (sqlite3_step(chat.get()) != SQLITE_DONE) error = sqlite3_errmsg(db.get());
  }
  if (error.empty()) {
    Stmt msg = prepare(db.get(),
                       "INSERT INTO messages (id, chat_jid, sender, content, timestamp, "
                       "is_from_me, media_type, filename) VALUES (?1, ?2, ?3, ?4, ?5, ?8, ?6, ?7)",
                       error);
    if (msg) {
      bind_text(msg.get(), 1, m.id);
      bind_text(msg.get(), 2, m.chat_jid);
      bind_text(msg.get(), 3, m.sender);
      bind_text(msg.get(), 4, m.content);
      bind_text(msg.get(), 5, m.timestamp);
      bind_text_or_null(msg.get(), 6, m.media_type);
      bind_text_or_null(msg.get(), 7, m.filename);
      sqlite3_bind_int(msg.get(), 8, from_me ? 1 : 0);
      if (sqlite3_step(msg.get()) != SQLITE_DONE) error = sqlite3_errmsg(db.get());
    }
  }
  if (!error.empty()) {
    exec(db.get(), "ROLLBACK");
    return outcome(error);
  }
  return outcome(exec(db.get(), "COMMIT"));
}

}  // namespace

sys::Expected<void> record_sent(const fs::path& store_dir, const SentMessage& m) {
  return record(store_dir, m, true);
}

sys::Expected<void> record_received(const fs::path& store_dir, const SentMessage& m) {
  return record(store_dir, m, false);
}

sys::Expected<std::optional<MessageMedia>> find_media(const fs::path& store_dir,
                                                      const std::string& id,
                                                      const std::string& chat_jid) {
  using Found = std::optional<MessageMedia>;
  std::string error;
  sqlite::Db db = open(store_dir, error);
  if (!db) return sys::Unexpected{error};
  Stmt s = prepare(
      db.get(), "SELECT media_type, filename FROM messages WHERE id = ?1 AND chat_jid = ?2", error);
  if (!s) return sys::Unexpected{error};
  bind_text(s.get(), 1, id);
  bind_text(s.get(), 2, chat_jid);
  int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW)
    return Found(MessageMedia{text_column(s.get(), 0), text_column(s.get(), 1)});
  if (rc != SQLITE_DONE) return sys::Unexpected{sqlite3_errmsg(db.get())};
  return Found();
}

bool has_history(const fs::path& store_dir) {
  std::string error;
  sqlite::Db db = open(store_dir, error);
  if (!db) return false;
  Stmt s = prepare(db.get(),
                   "SELECT 1 WHERE EXISTS (SELECT 1 FROM messages) OR EXISTS (SELECT 1 FROM chats)",
                   error);
  return s && sqlite3_step(s.get()) == SQLITE_ROW;
}

sys::Expected<bool> is_imported_chat(const fs::path& store_dir, const std::string& jid) {
  std::error_code ec;
  if (!fs::exists(messages_db(store_dir), ec)) return false;
  std::string error;
  sqlite::Db db = open(store_dir, error, SQLITE_OPEN_READONLY);
  if (!db) return sys::Unexpected{error};
  // A store from before imports has no such table, and no imported chat either.
  Stmt s = prepare(db.get(),
                   "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND "
                   "name = 'imported_chats')",
                   error);
  if (!s) return sys::Unexpected{error};
  if (sqlite3_step(s.get()) != SQLITE_ROW) return sys::Unexpected{sqlite3_errmsg(db.get())};
  if (sqlite3_column_int(s.get(), 0) == 0) return false;
  s = prepare(db.get(), "SELECT 1 FROM imported_chats WHERE jid = ?1", error);
  if (!s) return sys::Unexpected{error};
  bind_text(s.get(), 1, jid);
  const int step = sqlite3_step(s.get());
  if (step == SQLITE_ROW) return true;
  if (step != SQLITE_DONE) return sys::Unexpected{sqlite3_errmsg(db.get())};
  return false;
}

sys::Expected<std::string> store_zone(const fs::path& store_dir, const std::string& current) {
  std::string error;
  sqlite::Db db = open(store_dir, error);
  if (!db) return sys::Unexpected{error};
  // Inserted only when absent: the first writer fixes it, whoever runs later reads it.
  Stmt put = prepare(db.get(),
                     "INSERT INTO store_meta (key, value) VALUES ('zone', ?1)"
                     " ON CONFLICT (key) DO NOTHING",
                     error);
  if (!put) return sys::Unexpected{error};
  bind_text(put.get(), 1, current);
  if (sqlite3_step(put.get()) != SQLITE_DONE) return sys::Unexpected{sqlite3_errmsg(db.get())};
  Stmt get = prepare(db.get(), "SELECT value FROM store_meta WHERE key = 'zone'", error);
  if (!get) return sys::Unexpected{error};
  if (sqlite3_step(get.get()) != SQLITE_ROW) return sys::Unexpected{sqlite3_errmsg(db.get())};
  return text_column(get.get(), 0);
}

sys::Expected<std::string> use_store_zone(const fs::path& store_dir) {
  sys::Expected<std::string> name = store_zone(store_dir, zone::machine().name());
  if (!name) return name;
  if (auto z = zone::find(*name); !z) return sys::Unexpected{z.error()};
  return name;
}

std::optional<std::string> recorded_zone(const fs::path& store_dir) {
  std::error_code ec;
  if (!fs::exists(messages_db(store_dir), ec)) return std::nullopt;
  std::string error;
  sqlite::Db db = open(store_dir, error, SQLITE_OPEN_READONLY);
  if (!db) return std::nullopt;
  Stmt get = prepare(db.get(), "SELECT value FROM store_meta WHERE key = 'zone'", error);
  if (!get || sqlite3_step(get.get()) != SQLITE_ROW) return std::nullopt;
  return text_column(get.get(), 0);
}

zone::Zone bridge_zone(const fs::path& store_dir) {
  if (auto name = recorded_zone(store_dir)) {
    if (auto z = zone::find(*name)) return *z;
  }
  return zone::machine();
}

std::string now_timestamp(const fs::path& store_dir, const sys::Sys& s) {
  return zone::instant_stamp(bridge_zone(store_dir), s.wall_now());
}

}  // namespace store_db
