#include "testing/test_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "schema/messages_sql.h"
#include "store/db.h"
#include "store/location.h"

namespace test_support {
namespace {

void bind_opt(sqlite3_stmt* st, int i, const Opt& v) {
  if (v)
    sqlite3_bind_text(st, i, v->c_str(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(st, i);
}

// Runs one statement with bound values on its own connection.
void run(const std::string& db, const std::string& sql,
         const std::function<void(sqlite3_stmt*)>& bind) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  // Fixtures need no durability; skipping the sync keeps the tests fast.
  sqlite3_exec(conn, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
      << sqlite3_errmsg(conn);
  bind(st);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(conn);
  sqlite3_finalize(st);
  sqlite3_close(conn);
}

}  // namespace

TempStore::TempStore(bool with_schema) {
  // Set the engine up as the server does, before this fixture's own connections use it.
  store::configure_engine();
  if (with_schema) exec(MESSAGES_SCHEMA_SQL);
}

TempStore::~TempStore() = default;

std::string TempStore::db_path() const {
  return (std::filesystem::path(dir_.path()) / "messages.db").string();
}

void TempStore::exec(const std::string& sql) const {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &conn), SQLITE_OK);
  sqlite3_exec(conn, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
  char* err = nullptr;
  int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(conn);
}

void TempStore::add_chat(const std::string& jid, const Opt& name,
                         const Opt& last_message_time) const {
  run(db_path(), "INSERT INTO chats (jid, name, last_message_time) VALUES (?, ?, ?)",
      [&](sqlite3_stmt* st) {
        bind_opt(st, 1, jid);
        bind_opt(st, 2, name);
        bind_opt(st, 3, last_message_time);
      });
}

void TempStore::add_message(const std::string& id, const std::string& chat_jid, const Opt& sender,
                            const Opt& content, const Opt& timestamp, std::int64_t is_from_me,
                            const Opt& media_type) const {
  run(db_path(),
      "INSERT INTO messages (id, chat_jid, sender, content, timestamp, is_from_me, media_type)"
      " VALUES (?, ?, ?, ?, ?, ?, ?)",
      [&](sqlite3_stmt* st) {
        bind_opt(st, 1, id);
        bind_opt(st, 2, chat_jid);
        bind_opt(st, 3, sender);
        bind_opt(st, 4, content);
        bind_opt(st, 5, timestamp);
        sqlite3_bind_int64(st, 6, is_from_me);
        bind_opt(st, 7, media_type);
      });
}

}  // namespace test_support
