#include "import/import_store.h"

#include "schema/messages_sql.h"
#include "store/sqlite.h"

namespace import_store {
namespace {

namespace fs = std::filesystem;

// Longer than the bridge's own wait: an import is run by a person who would rather wait
// for a send in progress than see the file refused.
constexpr int BUSY_TIMEOUT_MS = 30000;
// Page cache of the import connection (negative: KiB). A file's rows arrive in the order of
// their IDs and times, so every index is written near its right edge and its hot pages are
// few; pages spilled to the log are read back from the system's cache. 4 MiB took a fifth
// less CPU than 16 MiB on 40,000 messages (fresh pages cost more than spilled ones) and
// 13 MiB less memory.
constexpr const char* CACHE_PRAGMA = "PRAGMA cache_size = -4096";
// The statement journal of a row's statement lives in memory: a few pages at most.
constexpr const char* TEMP_PRAGMA = "PRAGMA temp_store = MEMORY";
// The search index is filled once per file rather than row by row through its trigger,
// which costs a third of the whole import: the trigger is dropped inside the file's
// transaction, the new rows are indexed in one statement, and the schema puts the trigger
// back before the commit. The write lock is held throughout, so no other writer inserts
// while it is away, and readers see the change, like the rows, only whole.
constexpr const char* DROP_INDEX_TRIGGER = "DROP TRIGGER IF EXISTS messages_fts_insert";
constexpr const char* INDEX_NEW_ROWS =
    "INSERT INTO messages_fts (rowid, content) SELECT rowid, content FROM messages "
    "WHERE rowid > ?1";
// The index merges its segments as it grows (a level's 4 into one, by default); for one
// file's fill that is a third of its cost, and the engine still merges any level that
// reaches 16, so the fill runs without it and the store's setting is put back after: a
// million messages leave 12 segments rather than 10.
constexpr const char* AUTOMERGE_SETTING =
    "SELECT coalesce((SELECT v FROM messages_fts_config WHERE k = 'automerge'), 4)";
constexpr const char* SET_AUTOMERGE =
    "INSERT INTO messages_fts (messages_fts, rank) VALUES ('automerge', ?1)";
// The new rows are held in one statement as they are indexed; a row already in the store
// is held as it is met.
constexpr const char* HOLD_NEW_ROWS =
    "INSERT OR IGNORE INTO import_holds (message_rowid, import_id) "
    "SELECT rowid, ?2 FROM messages WHERE rowid > ?1";

// The rows' texts live until their statement has run, so the engine need not copy them.
void bind(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite::bind_text(s, i, v, sqlite::Copy::no);
}
void bind_or_null(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite::bind_text_or_null(s, i, v, sqlite::Copy::no);
}

// Brings a store written before up to the current shape, inside the caller's write
// transaction so that a failure leaves it as it was: the schema's new tables, the holds of
// import_messages moved onto the messages' rowids (a hold whose message is gone goes with
// it), and the second index on messages' id dropped.
std::string upgrade(sqlite3* db) {
  if (auto e = sqlite::exec(db, MESSAGES_SCHEMA_SQL); !e.empty()) return e;
  std::string ignored;
  sqlite::Stmt old = sqlite::prepare(
      db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'import_messages'", ignored);
  if (!old) return sqlite3_errmsg(db);
  if (sqlite3_step(old.get()) == SQLITE_ROW) {
    old.reset();
    for (const char* step : {"INSERT OR IGNORE INTO import_holds (message_rowid, import_id) "
                             "SELECT m.rowid, h.import_id FROM import_messages h "
                             "JOIN messages m ON m.id = h.message_id AND m.chat_jid = h.chat_jid",
                             "DROP TABLE import_messages"}) {
      if (auto e = sqlite::exec(db, step); !e.empty()) return e;
    }
  }
  return sqlite::exec(db, "DROP INDEX IF EXISTS idx_messages_id");
}

}  // namespace

struct Session {
  sqlite::Db handle;
  sqlite3* db = nullptr;  // handle's, while it is open
  bool dry_run = false;
  bool in_transaction = false;
  std::size_t added = 0;
  std::size_t held = 0;            // holds of this import so far
  sqlite3_int64 rowid_before = 0;  // the largest rowid before this file's rows
  bool finished = false;
  sqlite3_int64 import_id = 0;  // the record's, once record() made it
  sqlite::Stmt has, rowid_of, insert, hold, chat_exists, chat_upsert, mark_imported, name_insert,
      name_known;
  ~Session() {
    // The statements go before the rollback, the connection after it.
    for (sqlite::Stmt* st : {&has, &rowid_of, &insert, &hold, &chat_exists, &chat_upsert,
                             &mark_imported, &name_insert, &name_known}) {
      st->reset();
    }
    if (in_transaction) sqlite::exec(db, "ROLLBACK");
  }
  sys::Unexpected error() const { return sys::Unexpected{db ? sqlite3_errmsg(db) : "no store"}; }
  bool prepare(sqlite::Stmt& st, const char* sql) {
    std::string ignored;  // error() reads the same message from the connection
    st = sqlite::prepare(db, sql, ignored, SQLITE_PREPARE_PERSISTENT);
    return st != nullptr;
  }
};

Writer::Writer() = default;
Writer::~Writer() = default;
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;

sys::Expected<Writer> begin(const fs::path& store_dir, bool dry_run) {
  Writer w;
  w.s_ = std::make_unique<Session>();
  Session& s = *w.s_;
  s.dry_run = dry_run;
  const fs::path file = store_dir / "messages.db";
  std::error_code ec;
  if (dry_run && !fs::exists(file, ec)) return w;  // nothing there: everything is new
  const int flags = dry_run ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  std::string error;
  s.handle = sqlite::open(file, flags, BUSY_TIMEOUT_MS, error, "no store");
  if (!s.handle) return sys::Unexpected{error};
  s.db = s.handle.get();
  // Tuning only: a store that refuses them is imported with the defaults.
  sqlite::exec(s.db, CACHE_PRAGMA);
  sqlite::exec(s.db, TEMP_PRAGMA);
  if (!s.prepare(s.has, "SELECT 1 FROM messages WHERE id = ?1 AND chat_jid = ?2")) return s.error();
  if (!dry_run) {
    // IMMEDIATE takes the write lock up front, so the wait covers the whole file rather
    // than failing half-way on a lock upgrade.
    if (!sqlite::exec(s.db, "BEGIN IMMEDIATE").empty()) return s.error();
    s.in_transaction = true;
    if (!upgrade(s.db).empty()) return s.error();
    {
      sqlite::Stmt last;
      if (!s.prepare(last, "SELECT coalesce(max(rowid), 0) FROM messages") ||
          sqlite3_step(last.get()) != SQLITE_ROW) {
        return s.error();
      }
      s.rowid_before = sqlite3_column_int64(last.get(), 0);
    }
    if (!sqlite::exec(s.db, DROP_INDEX_TRIGGER).empty()) {
      return s.error();
    }
    if (!s.prepare(s.insert,
                   "INSERT INTO messages (id, chat_jid, sender, content, timestamp, is_from_me, "
                   "media_type, filename) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                   "ON CONFLICT (id, chat_jid) DO NOTHING") ||
        !s.prepare(s.rowid_of, "SELECT rowid FROM messages WHERE id = ?1 AND chat_jid = ?2") ||
        !s.prepare(
            s.hold,
            "INSERT OR IGNORE INTO import_holds (message_rowid, import_id) VALUES (?1, ?2)") ||
        !s.prepare(
            s.name_insert,
            "INSERT INTO contact_names (jid, name) VALUES (?1, ?2) ON CONFLICT DO NOTHING") ||
        !s.prepare(s.name_known,
                   "INSERT OR IGNORE INTO import_rows (import_id, kind, jid, created) "
                   "VALUES (?1, ?2, ?3, ?4)") ||
        !s.prepare(s.chat_exists, "SELECT 1 FROM chats WHERE jid = ?1") ||
        !s.prepare(s.chat_upsert,
                   "INSERT INTO chats (jid, name, last_message_time) VALUES (?1, ?2, ?3) "
                   "ON CONFLICT (jid) DO UPDATE SET "
                   "name = CASE WHEN chats.name IS NULL OR chats.name = '' THEN excluded.name "
                   "ELSE chats.name END, "
                   "last_message_time = CASE WHEN chats.last_message_time IS NULL OR "
                   "chats.last_message_time = '' OR chats.last_message_time < "
                   "excluded.last_message_time THEN excluded.last_message_time "
                   "ELSE chats.last_message_time END") ||
        !s.prepare(s.mark_imported, "INSERT OR IGNORE INTO imported_chats (jid) VALUES (?1)")) {
      return s.error();
    }
  }
  return w;
}

sys::Expected<bool> Writer::has(const std::string& id, const std::string& chat_jid) {
  Session& s = *s_;
  if (!s.db) return false;
  sqlite3_reset(s.has.get());
  bind(s.has.get(), 1, id);
  bind(s.has.get(), 2, chat_jid);
  int rc = sqlite3_step(s.has.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return s.error();
}

namespace {

sys::Expected<void> know(Session& s, const char* kind, const std::string& jid, bool created) {
  if (!s.import_id) return {};
  sqlite3_stmt* st = s.name_known.get();
  sqlite3_reset(st);
  sqlite3_bind_int64(st, 1, s.import_id);
  sqlite3_bind_text(st, 2, kind, -1, SQLITE_STATIC);
  bind(st, 3, jid);
  sqlite3_bind_int(st, 4, created ? 1 : 0);
  if (sqlite3_step(st) != SQLITE_DONE) return s.error();
  return {};
}

}  // namespace

sys::Expected<void> Writer::record(const ImportRecord& r) {
  Session& s = *s_;
  if (s.dry_run) return {};
  sqlite::Stmt st;
  if (!s.prepare(st,
                 "INSERT INTO imports (file_name, file_digest, chat_jid, chat_name, messages, "
                 "added, media_files, zone, me, imported_at) "
                 "VALUES (?1, ?2, ?3, ?4, 0, 0, 0, ?5, ?6, ?7)")) {
    return s.error();
  }
  bind(st.get(), 1, r.file_name);
  bind(st.get(), 2, r.file_digest);
  bind(st.get(), 3, r.chat_jid);
  bind(st.get(), 4, r.chat_name);
  bind(st.get(), 5, r.zone);
  bind(st.get(), 6, r.me);
  bind(st.get(), 7, r.imported_at);
  if (sqlite3_step(st.get()) != SQLITE_DONE) return s.error();
  s.import_id = sqlite3_last_insert_rowid(s.db);
  return {};
}

sys::Expected<void> Writer::name(const std::string& jid, const std::string& name) {
  Session& s = *s_;
  if (s.dry_run) return {};
  sqlite3_stmt* st = s.name_insert.get();
  sqlite3_reset(st);
  bind(st, 1, jid);
  bind(st, 2, name);
  if (sqlite3_step(st) != SQLITE_DONE) return s.error();
  return know(s, "name", jid, sqlite3_changes(s.db) > 0);
}

sys::Expected<void> Writer::add(const Row& r) {
  Session& s = *s_;
  if (s.dry_run) {
    auto there = has(r.id, r.chat_jid);
    if (!there) return sys::Unexpected{there.error()};
    if (!*there) ++s.added;
    return {};
  }
  // Row by row: without the search index's trigger (see DROP_INDEX_TRIGGER) an insert of one
  // row needs no statement journal, and nothing waits in memory for a batch however large
  // the messages are.
  sqlite3_stmt* st = s.insert.get();
  sqlite3_reset(st);
  bind(st, 1, r.id);
  bind(st, 2, r.chat_jid);
  bind(st, 3, r.sender);
  bind(st, 4, r.content);
  bind(st, 5, r.timestamp);
  sqlite3_bind_int(st, 6, r.is_from_me ? 1 : 0);
  bind_or_null(st, 7, r.media_type);
  bind_or_null(st, 8, r.filename);
  if (sqlite3_step(st) != SQLITE_DONE) return s.error();
  if (sqlite3_changes(s.db) > 0) {
    ++s.added;
    return {};
  }
  if (!s.import_id) return {};
  sqlite3_stmt* q = s.rowid_of.get();
  sqlite3_reset(q);
  bind(q, 1, r.id);
  bind(q, 2, r.chat_jid);
  if (sqlite3_step(q) != SQLITE_ROW) return s.error();
  sqlite3_stmt* h = s.hold.get();
  sqlite3_reset(h);
  sqlite3_bind_int64(h, 1, sqlite3_column_int64(q, 0));
  sqlite3_bind_int64(h, 2, s.import_id);
  if (sqlite3_step(h) != SQLITE_DONE) return s.error();
  s.held += static_cast<std::size_t>(sqlite3_changes(s.db));
  return {};
}

sys::Expected<std::size_t> Writer::finish() {
  Session& s = *s_;
  if (s.dry_run || s.finished) return s.added;
  if (s.import_id) {
    sqlite::Stmt hold;
    if (!s.prepare(hold, HOLD_NEW_ROWS)) return s.error();
    sqlite3_bind_int64(hold.get(), 1, s.rowid_before);
    sqlite3_bind_int64(hold.get(), 2, s.import_id);
    if (sqlite3_step(hold.get()) != SQLITE_DONE) return s.error();
    s.held += static_cast<std::size_t>(sqlite3_changes(s.db));
  }
  sqlite::Stmt setting, set, index;
  if (!s.prepare(setting, AUTOMERGE_SETTING) || !s.prepare(set, SET_AUTOMERGE) ||
      !s.prepare(index, INDEX_NEW_ROWS) || sqlite3_step(setting.get()) != SQLITE_ROW) {
    return s.error();
  }
  const sqlite3_int64 automerge = sqlite3_column_int64(setting.get(), 0);
  sqlite3_bind_int(set.get(), 1, 0);
  if (sqlite3_step(set.get()) != SQLITE_DONE) return s.error();
  sqlite3_bind_int64(index.get(), 1, s.rowid_before);
  if (sqlite3_step(index.get()) != SQLITE_DONE) return s.error();
  sqlite3_reset(set.get());
  sqlite3_bind_int64(set.get(), 1, automerge);
  if (sqlite3_step(set.get()) != SQLITE_DONE) return s.error();
  if (!sqlite::exec(s.db, MESSAGES_SCHEMA_SQL).empty()) {
    return s.error();
  }
  s.finished = true;
  return s.added;
}

sys::Expected<void> Writer::chat(const ChatRow& c) {
  Session& s = *s_;
  if (s.dry_run) return {};
  sqlite3_reset(s.chat_exists.get());
  bind(s.chat_exists.get(), 1, c.jid);
  int rc = sqlite3_step(s.chat_exists.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return s.error();
  const bool existed = rc == SQLITE_ROW;
  sqlite3_reset(s.chat_upsert.get());
  bind(s.chat_upsert.get(), 1, c.jid);
  bind_or_null(s.chat_upsert.get(), 2, c.name);
  bind_or_null(s.chat_upsert.get(), 3, c.last_message_time);
  if (sqlite3_step(s.chat_upsert.get()) != SQLITE_DONE) return s.error();
  // A chat the account already had stays one the bridge delivers to.
  if (!existed) {
    sqlite3_reset(s.mark_imported.get());
    bind(s.mark_imported.get(), 1, c.jid);
    if (sqlite3_step(s.mark_imported.get()) != SQLITE_DONE) return s.error();
  }
  return know(s, "chat", c.jid, !existed);
}

sys::Expected<void> Writer::commit(std::size_t media_files) {
  Session& s = *s_;
  if (s.dry_run || !s.in_transaction) return {};
  // Never without the index's trigger and the rows' index entries.
  if (auto done = finish(); !done) return sys::Unexpected{done.error()};
  if (s.import_id) {
    sqlite::Stmt st;
    if (!s.prepare(
            st, "UPDATE imports SET messages = ?4, added = ?2, media_files = ?3 WHERE id = ?1")) {
      return s.error();
    }
    sqlite3_bind_int64(st.get(), 1, s.import_id);
    sqlite3_bind_int64(st.get(), 2, static_cast<sqlite3_int64>(s.added));
    sqlite3_bind_int64(st.get(), 3, static_cast<sqlite3_int64>(media_files));
    sqlite3_bind_int64(st.get(), 4, static_cast<sqlite3_int64>(s.held));
    if (sqlite3_step(st.get()) != SQLITE_DONE) return s.error();
  }
  if (!sqlite::exec(s.db, "COMMIT").empty()) return s.error();
  s.in_transaction = false;
  return {};
}

namespace {

// A read-write connection to an existing store, or the reason there is none.
sys::Expected<sqlite::Db> open_existing(const fs::path& store_dir, int flags) {
  const fs::path file = store_dir / "messages.db";
  std::error_code ec;
  if (!fs::exists(file, ec)) return sqlite::Db{};
  std::string error;
  sqlite::Db db = sqlite::open(file, flags, BUSY_TIMEOUT_MS, error, "no store");
  if (!db) return sys::Unexpected{error};
  return db;
}

bool has_table(sqlite3* db, const char* name) {
  std::string ignored;
  sqlite::Stmt st = sqlite::prepare(
      db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", ignored);
  if (!st) return false;
  sqlite3_bind_text(st.get(), 1, name, -1, SQLITE_STATIC);
  return sqlite3_step(st.get()) == SQLITE_ROW;
}

}  // namespace

sys::Expected<std::vector<ImportRecord>> list(const fs::path& store_dir) {
  auto db = open_existing(store_dir, SQLITE_OPEN_READONLY);
  if (!db) return sys::Unexpected{db.error()};
  std::vector<ImportRecord> out;
  if (!*db || !has_table(db->get(), "imports")) return out;
  std::string error;
  sqlite::Stmt st = sqlite::prepare(
      db->get(),
      "SELECT id, file_name, file_digest, chat_jid, chat_name, messages, added, media_files, "
      "zone, me, imported_at FROM imports ORDER BY id",
      error);
  if (!st) return sys::Unexpected{error};
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    ImportRecord r;
    r.id = sqlite3_column_int64(st.get(), 0);
    r.file_name = sqlite::column_text(st.get(), 1).value_or("");
    r.file_digest = sqlite::column_text(st.get(), 2).value_or("");
    r.chat_jid = sqlite::column_text(st.get(), 3).value_or("");
    r.chat_name = sqlite::column_text(st.get(), 4).value_or("");
    r.messages = static_cast<std::size_t>(sqlite3_column_int64(st.get(), 5));
    r.added = static_cast<std::size_t>(sqlite3_column_int64(st.get(), 6));
    r.media_files = static_cast<std::size_t>(sqlite3_column_int64(st.get(), 7));
    r.zone = sqlite::column_text(st.get(), 8).value_or("");
    r.me = sqlite::column_text(st.get(), 9).value_or("");
    r.imported_at = sqlite::column_text(st.get(), 10).value_or("");
    out.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) return sys::Unexpected{sqlite3_errmsg(db->get())};
  return out;
}

sys::Expected<Removed> remove(const fs::path& store_dir, const std::vector<std::int64_t>& ids) {
  auto opened = open_existing(store_dir, SQLITE_OPEN_READWRITE);
  if (!opened) return sys::Unexpected{opened.error()};
  sqlite3* db = opened->get();
  auto unknown = [&](std::int64_t id) {
    return sys::Unexpected{"no import " + std::to_string(id) + " in this store"};
  };
  if (!db || !has_table(db, "imports")) {
    if (ids.empty()) return Removed{};
    return unknown(ids.front());
  }
  auto failed = [&] { return sys::Unexpected{sqlite3_errmsg(db)}; };
  // The statements run in one transaction; a failure anywhere rolls all of it back.
  if (!sqlite::exec(db, "BEGIN IMMEDIATE").empty()) return failed();
  struct Rollback {
    sqlite3* db;
    bool done = false;
    ~Rollback() {
      if (!done) sqlite::exec(db, "ROLLBACK");
    }
  } rollback{db};
  if (!upgrade(db).empty()) return failed();
  std::string error;
  if (!sqlite::exec(db, "CREATE TEMP TABLE IF NOT EXISTS removing (id INTEGER PRIMARY KEY)")
           .empty() ||
      !sqlite::exec(db, "DELETE FROM temp.removing").empty()) {
    return failed();
  }
  {
    sqlite::Stmt exists = sqlite::prepare(db, "SELECT 1 FROM imports WHERE id = ?1", error);
    sqlite::Stmt add =
        sqlite::prepare(db, "INSERT OR IGNORE INTO temp.removing VALUES (?1)", error);
    if (!exists || !add) return sys::Unexpected{error};
    for (std::int64_t id : ids) {
      sqlite3_reset(exists.get());
      sqlite3_bind_int64(exists.get(), 1, id);
      const int rc = sqlite3_step(exists.get());
      if (rc == SQLITE_DONE) return unknown(id);
      if (rc != SQLITE_ROW) return failed();
      sqlite3_reset(add.get());
      sqlite3_bind_int64(add.get(), 1, id);
      if (sqlite3_step(add.get()) != SQLITE_DONE) return failed();
    }
  }
  Removed out;
  // What goes: messages held by a removed import and by no import that stays.
  const char* GOING =
      "INSERT OR IGNORE INTO temp.going SELECT h.message_rowid "
      "FROM import_holds h WHERE h.import_id IN (SELECT id FROM temp.removing) "
      "AND NOT EXISTS (SELECT 1 FROM import_holds o WHERE o.message_rowid = h.message_rowid "
      "AND o.import_id NOT IN (SELECT id FROM temp.removing))";
  if (!sqlite::exec(db, "DROP TABLE IF EXISTS temp.going").empty() ||
      !sqlite::exec(db, "CREATE TEMP TABLE going (message_rowid INTEGER PRIMARY KEY)").empty() ||
      !sqlite::exec(db, GOING).empty()) {
    return failed();
  }
  {
    sqlite::Stmt st =
        sqlite::prepare(db,
                        "SELECT m.id, m.chat_jid, m.media_type, m.filename FROM temp.going g "
                        "JOIN messages m ON m.rowid = g.message_rowid",
                        error);
    if (!st) return sys::Unexpected{error};
    while (sqlite3_step(st.get()) == SQLITE_ROW) {
      out.messages.push_back({sqlite::column_text(st.get(), 0).value_or(""),
                              sqlite::column_text(st.get(), 1).value_or(""),
                              sqlite::column_text(st.get(), 2).value_or(""),
                              sqlite::column_text(st.get(), 3).value_or("")});
    }
  }
  const char* STEPS[] = {
      "DELETE FROM messages WHERE rowid IN (SELECT message_rowid FROM temp.going)",
      // Names: those a removed import created and no import that stays knows.
      "DELETE FROM contact_names WHERE jid IN (SELECT r.jid FROM import_rows r WHERE r.kind = "
      "'name' AND r.created = 1 AND r.import_id IN (SELECT id FROM temp.removing)) AND jid NOT IN "
      "(SELECT jid FROM import_rows WHERE kind = 'name' AND import_id NOT IN "
      "(SELECT id FROM temp.removing))",
      nullptr,  // the count of names
      // Chats: those a removed import created that no message is left in.
      "DELETE FROM chats WHERE jid IN (SELECT r.jid FROM import_rows r WHERE r.kind = 'chat' AND "
      "r.created = 1 AND r.import_id IN (SELECT id FROM temp.removing)) AND NOT EXISTS "
      "(SELECT 1 FROM messages m WHERE m.chat_jid = chats.jid)",
      nullptr,  // the count of chats
      "DELETE FROM imported_chats WHERE jid NOT IN (SELECT jid FROM chats)",
      // The chats that stay show their latest remaining message.
      "UPDATE chats SET last_message_time = (SELECT max(timestamp) FROM messages m WHERE "
      "m.chat_jid = chats.jid) WHERE jid IN (SELECT jid FROM import_rows WHERE kind = 'chat' "
      "AND import_id IN (SELECT id FROM temp.removing))",
      // Rows a removed import created and one that stays knows are now that one's to remove.
      "UPDATE import_rows SET created = 1 WHERE import_id NOT IN (SELECT id FROM temp.removing) "
      "AND (kind, jid) IN (SELECT kind, jid FROM import_rows WHERE created = 1 AND import_id IN "
      "(SELECT id FROM temp.removing))",
      "DELETE FROM import_holds WHERE import_id IN (SELECT id FROM temp.removing)",
      "DELETE FROM import_rows WHERE import_id IN (SELECT id FROM temp.removing)",
      "DELETE FROM imports WHERE id IN (SELECT id FROM temp.removing)",
      "DROP TABLE temp.going",
  };
  int counted = 0;
  for (const char* step : STEPS) {
    if (!step) {
      (counted++ == 0 ? out.names : out.chats) = static_cast<std::size_t>(sqlite3_changes(db));
      continue;
    }
    if (!sqlite::exec(db, step).empty()) return failed();
  }
  if (!sqlite::exec(db, "COMMIT").empty()) return failed();
  rollback.done = true;
  return out;
}

}  // namespace import_store
