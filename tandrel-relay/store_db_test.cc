// Adding the search indexes to a store written before them, what the store operations answer
// when the engine refuses them, which chats came from an import, and the demo history in the
// bridge's local-time layout.
#include "tandrel-relay/store_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "storegen/storegen.h"
#include "tandrel-relay/demo_seed.h"
#include "tandrel-relay/sending.h"
#include "tandrel-relay/testing/relay_process.h"
#include "testing/scoped_env.h"

namespace {

using test_support::ScopedZone;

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
                          store_db::now_timestamp(tmp.path()),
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
  const store_db::SentMessage m{"X1",    "4915123456789@s.whatsapp.net",      "4917612340000",
                                "hello", store_db::now_timestamp(tmp.path()), "",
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
  store_db::SentMessage m{"T1",    "4915123456789@s.whatsapp.net",      "4917612340000",
                          "hello", store_db::now_timestamp(tmp.path()), "",
                          ""};
  ASSERT_TRUE(store_db::record_sent(tmp.path(), m));
  m = {"F1",    m.chat_jid, m.sender, "caption", store_db::now_timestamp(tmp.path()),
       "image", "a.jpg"};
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

// Each row of `sql` on the store in `dir`, its columns joined by "|".
std::vector<std::string> rows(const fs::path& dir, const std::string& sql) {
  return relay_test::query(dir, sql);
}

void exec(const fs::path& dir, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store_db::messages_db(dir).c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

TEST(StoreDb, ImportedChatsAreTheRowsOfTheirTable) {
  test_support::TempDir tmp;
  const fs::path none = tmp.path() / "none";
  fs::create_directories(none);
  sys::Expected<bool> imported = store_db::is_imported_chat(none, "4915199999999@s.whatsapp.net");
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_FALSE(*imported);
  EXPECT_FALSE(fs::exists(store_db::messages_db(none))) << "a read must not create the store";

  // A store from before imports: no such table, and so no imported chat.
  const fs::path older = tmp.path() / "older";
  fs::create_directories(older);
  exec(older, "CREATE TABLE chats (jid TEXT PRIMARY KEY, name TEXT, last_message_time TIMESTAMP)");
  imported = store_db::is_imported_chat(older, "4915199999999@s.whatsapp.net");
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_FALSE(*imported);

  const fs::path store = tmp.path() / "store";
  fs::create_directories(store);
  ASSERT_TRUE(store_db::ensure_schema(store));
  exec(store, "INSERT INTO imported_chats VALUES ('4915199999999@s.whatsapp.net')");
  for (const auto& [jid, expected] :
       {std::pair{"4915199999999@s.whatsapp.net", true},
        std::pair{"4915199999998@s.whatsapp.net", false}, std::pair{"4915199999999", false}}) {
    imported = store_db::is_imported_chat(store, jid);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(*imported, expected) << jid;
  }

  std::ofstream(store_db::messages_db(older), std::ios::trunc) << std::string(4096, 'x');
  imported = store_db::is_imported_chat(older, "4915199999999@s.whatsapp.net");
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error(), "file is not a database");
}

// The moment a stored time names, in seconds since 1970 UTC; -1 when it is not in the layout.
std::int64_t instant_of(const std::string& stamp) {
  static const std::regex layout(
      R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\.\d{6}([+-])(\d{2}):(\d{2}))");
  std::smatch m;
  if (!std::regex_match(stamp, m, layout)) return -1;
  std::tm wall{};
  if (!strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &wall)) return -1;
  const int offset = (m[2] == "-" ? -1 : 1) * (std::stoi(m[3]) * 3600 + std::stoi(m[4]) * 60);
  return timegm(&wall) - offset;
}

// The demo's six weeks, ended at a chosen moment in the store's zone, across three hours the
// clocks show twice, a day they skip and the hour they go back.
TEST(DemoSeed, TimesAreInTheLocalLayoutAndTextOrderIsTimeOrder) {
  using namespace std::chrono;
  const struct {
    const char* zone;
    sys_seconds end;
    std::set<std::string> offsets;
  } cases[] = {
      {"Antarctica/Casey", sys_days{year{2010} / 3 / 25}, {"+11:00", "+08:00"}},
      {"Pacific/Kwajalein", sys_days{year{1993} / 9 / 10}, {"-12:00", "+12:00"}},
      {"Europe/Berlin", sys_days{year{2024} / 11 / 15} + hours{12}, {"+02:00", "+01:00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    test_support::TempDir tmp;
    ASSERT_TRUE(store_db::ensure_schema(tmp.path()));
    ASSERT_TRUE(store_db::store_zone(tmp.path(), c.zone));
    sys::Sys s = sys::real();
    s.wall_now = [&] { return system_clock::time_point(c.end); };
    const sys::Expected<void> seeded = demo_seed::seed(tmp.path(), s);
    ASSERT_TRUE(seeded) << seeded.error();

    const std::vector<std::string> stamps =
        rows(tmp.path(),
             "SELECT timestamp FROM messages UNION ALL SELECT last_message_time FROM chats "
             "ORDER BY 1");
    ASSERT_GE(stamps.size(), 400u);
    std::set<std::string> offsets;
    std::int64_t previous = -1LL << 62;
    for (const std::string& t : stamps) {
      const std::int64_t instant = instant_of(t);
      ASSERT_NE(instant, -1) << t;
      EXPECT_TRUE(t.substr(19, 7) == ".000000") << t;
      // Equal only where a chat's last_message_time is its newest message's time.
      EXPECT_GE(instant, previous) << t << " names a moment before the text sorted ahead of it";
      EXPECT_LT(instant, c.end.time_since_epoch().count() + 1) << t;
      previous = instant;
      offsets.insert(t.substr(26));
    }
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(rows(tmp.path(),
                   "SELECT count(*) FROM chats WHERE last_message_time IS NOT (SELECT "
                   "max(timestamp) FROM messages WHERE chat_jid = chats.jid)"),
              std::vector<std::string>{"0"});

    // What is sent from here comes after all of it, in text and in time.
    const sending::Outcome sent =
        sending::send(tmp.path(), true, {storegen::ALICE_JID, "see you", std::nullopt});
    ASSERT_TRUE(sent.success) << sent.message;
    const std::vector<std::string> last =
        rows(tmp.path(), "SELECT id, timestamp FROM messages ORDER BY timestamp DESC LIMIT 1");
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].substr(0, last[0].find('|')), sent.id);
    EXPECT_GE(instant_of(last[0].substr(last[0].find('|') + 1)), previous);
  }
}

}  // namespace

namespace {

// The first run fixes the store's zone from TZ (or the machine's); every later run, whatever
// zone its shell has, writes in that one.
TEST(StoreZone, FixedOnceFromTheFirstRunsZone) {
  test_support::TempDir tmp;
  ASSERT_TRUE(store_db::ensure_schema(tmp.path()));
  EXPECT_EQ(store_db::recorded_zone(tmp.path()), std::nullopt);
  {
    ScopedZone zone("Europe/Berlin");
    const sys::Expected<std::string> used = store_db::use_store_zone(tmp.path());
    ASSERT_TRUE(used) << used.error();
    EXPECT_EQ(*used, "Europe/Berlin");
  }
  ScopedZone zone("America/St_Johns");
  const sys::Expected<std::string> used = store_db::use_store_zone(tmp.path());
  ASSERT_TRUE(used) << used.error();
  EXPECT_EQ(*used, "Europe/Berlin");
  EXPECT_EQ(store_db::recorded_zone(tmp.path()), "Europe/Berlin");
  // The stamps carry Berlin's offset, not the shell's, and the process's zone is left alone.
  EXPECT_TRUE(std::regex_match(store_db::now_timestamp(tmp.path()), std::regex(R"(.*\+0[12]:00)")))
      << store_db::now_timestamp(tmp.path());
  EXPECT_STREQ(std::getenv("TZ"), "America/St_Johns");
  EXPECT_EQ(store_db::recorded_zone(tmp.path() / "none"), std::nullopt);
}

// The bridge's rows are stamped from the wall clock of the seam, as lived in the store's zone;
// a store that records no zone, or one this machine has no rules for, gets this machine's.
TEST(StoreZone, NowIsTheSeamsWallClockInTheStoresZone) {
  sys::Sys s = sys::real();
  // 2026-01-01T00:00:00.123456Z
  s.wall_now = [] {
    return std::chrono::system_clock::time_point(std::chrono::microseconds(1767225600123456));
  };
  ScopedZone shell("America/St_Johns");
  const struct {
    std::optional<std::string> recorded;
    const char* stamp;
  } cases[] = {
      {"Asia/Kolkata", "2026-01-01 05:30:00.123456+05:30"},
      {"UTC", "2026-01-01 00:00:00.123456+00:00"},
      {std::nullopt, "2025-12-31 20:30:00.123456-03:30"},
      {"Mars/Base", "2025-12-31 20:30:00.123456-03:30"},
  };
  for (const auto& c : cases) {
    test_support::TempDir tmp;
    ASSERT_TRUE(store_db::ensure_schema(tmp.path()));
    if (c.recorded) ASSERT_TRUE(store_db::store_zone(tmp.path(), *c.recorded));
    EXPECT_EQ(store_db::now_timestamp(tmp.path(), s), c.stamp) << c.recorded.value_or("none");
  }
  test_support::TempDir none;
  EXPECT_EQ(store_db::now_timestamp(none.path(), s), "2025-12-31 20:30:00.123456-03:30");
  EXPECT_FALSE(fs::exists(store_db::messages_db(none.path())));
}

}  // namespace
