// Adding the search indexes to a store written before them, and what the store operations
// answer when the engine refuses them.
#include "store_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "storegen/storegen.h"
#include "testing/relay_process.h"

namespace {

namespace fs = std::filesystem;

// The first column of the first row of `sql` on the store in `dir`, as text ("" for none).
std::string scalar(const fs::path& dir, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(store_db::messages_db(dir).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out = std::string("error: ") + sqlite3_errmsg(db);
  } else if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST(AddSearchIndex, FillsTheIndexesOfAnOlderStoreFromItsRows) {
  test_support::TempDir tmp;
  storegen::Options o;
  o.messages = 600;
  o.search_index = false;
  storegen::generate(store_db::messages_db(tmp.path()).string(), o);
  ASSERT_EQ(scalar(tmp.path(), "SELECT count(*) FROM sqlite_master WHERE name = 'messages_fts'"),
            "0");

  // ensure_schema, as the bridge runs it at start.
  const sys::Expected<void> schema = store_db::ensure_schema(tmp.path());
  ASSERT_TRUE(schema) << schema.error();
  for (const char* table : {"messages_fts", "chats_fts"}) {
    EXPECT_EQ(scalar(tmp.path(), std::string("SELECT count(*) FROM sqlite_master WHERE name = '") +
                                     table + "'"),
              "1")
        << table;
    // FTS5's own check: the index holds exactly the rows' texts.
    EXPECT_EQ(scalar(tmp.path(), std::string("SELECT count(*) FROM ") + table + "_docsize"),
              scalar(tmp.path(), std::string("SELECT count(*) FROM ") +
                                     (table == std::string("chats_fts") ? "chats" : "messages")))
        << table;
  }
  EXPECT_EQ(
      scalar(tmp.path(), "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH '\"luigi\"'"),
      scalar(tmp.path(), "SELECT count(*) FROM messages WHERE content LIKE '%luigi%'"));
  EXPECT_NE(scalar(tmp.path(), "SELECT count(*) FROM messages WHERE content LIKE '%luigi%'"), "0");

  // New rows are indexed by the triggers that came with it; a second start changes nothing.
  store_db::SentMessage m{"X1",
                          storegen::ALICE_JID,
                          storegen::MY_PHONE,
                          "zebra crossing",
                          store_db::now_timestamp(),
                          "",
                          ""};
  const sys::Expected<void> recorded = store_db::record_sent(tmp.path(), m);
  ASSERT_TRUE(recorded) << recorded.error();
  const sys::Expected<void> indexed = store_db::add_search_index(tmp.path());
  ASSERT_TRUE(indexed) << indexed.error();
  EXPECT_EQ(
      scalar(tmp.path(), "SELECT rowid FROM messages_fts WHERE messages_fts MATCH '\"zebra\"'"),
      scalar(tmp.path(), "SELECT rowid FROM messages WHERE id = 'X1'"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store_db::messages_db(tmp.path()).c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(
      sqlite3_exec(db,
                   "INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1);"
                   "INSERT INTO chats_fts(chats_fts, rank) VALUES ('integrity-check', 1)",
                   nullptr, nullptr, &err),
      SQLITE_OK)
      << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

TEST(AddSearchIndex, LeavesAMissingStoreMissing) {
  test_support::TempDir tmp;
  const sys::Expected<void> indexed = store_db::add_search_index(tmp.path());
  EXPECT_TRUE(indexed) << indexed.error();
  EXPECT_FALSE(fs::exists(store_db::messages_db(tmp.path())));
}

// A store the schema was never run on: each operation fails with the engine's message and
// changes nothing.
TEST(StoreDb, OperationsOnAStoreWithoutTheSchemaFailWithTheEnginesMessage) {
  test_support::TempDir tmp;
  const store_db::SentMessage m{"X1",    "4915123456789@s.whatsapp.net", "4917612340000",
                                "hello", store_db::now_timestamp(),      "",
                                ""};
  const sys::Expected<void> recorded = store_db::record_sent(tmp.path(), m);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error(), "no such table: chats");
  EXPECT_EQ(scalar(tmp.path(), "SELECT count(*) FROM sqlite_master"), "0");

  const sys::Expected<std::optional<store_db::MessageMedia>> found =
      store_db::find_media(tmp.path(), "X1", m.chat_jid);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "no such table: messages");
}

TEST(StoreDb, FindMediaTellsNoSuchMessageFromAMessageWithoutMedia) {
  test_support::TempDir tmp;
  const sys::Expected<void> schema = store_db::ensure_schema(tmp.path());
  ASSERT_TRUE(schema) << schema.error();
  store_db::SentMessage m{"T1",    "4915123456789@s.whatsapp.net", "4917612340000",
                          "hello", store_db::now_timestamp(),      "",
                          ""};
  ASSERT_TRUE(store_db::record_sent(tmp.path(), m));
  m = {"F1", m.chat_jid, m.sender, "caption", store_db::now_timestamp(), "image", "a.jpg"};
  ASSERT_TRUE(store_db::record_sent(tmp.path(), m));

  struct Case {
    const char* id;
    const char* chat;
    bool found;
    const char* media_type;
    const char* filename;
  };
  for (const Case& c : {Case{"T1", "4915123456789@s.whatsapp.net", true, "", ""},
                        Case{"F1", "4915123456789@s.whatsapp.net", true, "image", "a.jpg"},
                        Case{"F1", "4915000000000@s.whatsapp.net", false, "", ""},
                        Case{"NONE", "4915123456789@s.whatsapp.net", false, "", ""}}) {
    SCOPED_TRACE(std::string(c.id) + " in " + c.chat);
    const sys::Expected<std::optional<store_db::MessageMedia>> r =
        store_db::find_media(tmp.path(), c.id, c.chat);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->has_value(), c.found);
    if (c.found) {
      EXPECT_EQ((*r)->media_type, c.media_type);
      EXPECT_EQ((*r)->filename, c.filename);
    }
  }
}

TEST(StoreDb, EnsureSchemaFailsWhenMessagesDbCannotBeOpened) {
  test_support::TempDir tmp;
  fs::create_directory(store_db::messages_db(tmp.path()));
  const sys::Expected<void> schema = store_db::ensure_schema(tmp.path());
  ASSERT_FALSE(schema);
  EXPECT_EQ(schema.error(), "unable to open database file");
}

}  // namespace
