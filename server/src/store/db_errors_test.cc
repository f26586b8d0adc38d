// Database errors: each gives its exact diagnostic line and the operation's empty result,
// or, for the message context, the error itself.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <optional>

#include "store/chats.h"
#include "store/db.h"
#include "store/location.h"
#include "store/messages.h"
#include "store/render.h"
#include "testing/error_of.h"
#include "testing/recorder.h"
#include "testing/test_store.h"

namespace store {
namespace {

using test_support::error_of;
using test_support::Recorder;
using test_support::TempStore;
using Lines = std::vector<std::string>;

const std::string ALICE = "4915123456789@s.whatsapp.net";

// Runs every store operation and checks that each logs `line` once (nothing, for none) and
// gives its empty result.
void expect_every_operation_fails_with(const std::optional<std::string>& line) {
  const auto lines = [&](std::size_t n) { return line ? Lines(n, *line) : Lines{}; };
  {
    Recorder rec;
    EXPECT_EQ(list_messages(rec.sys(), ListMessagesArgs{}), std::nullopt);
    EXPECT_EQ(rec.logs, lines(1));
  }
  {
    Recorder rec;
    EXPECT_THROW(get_message_context(rec.sys(), "m1"), DbError);
    EXPECT_EQ(rec.logs, lines(1));
  }
  {
    Recorder rec;
    EXPECT_EQ(get_last_interaction(rec.sys(), ALICE), std::nullopt);
    EXPECT_EQ(rec.logs, lines(1));
  }
  {
    Recorder rec;
    EXPECT_TRUE(list_chats(rec.sys(), ListChatsArgs{}).empty());
    EXPECT_FALSE(get_chat(rec.sys(), ALICE).has_value());
    EXPECT_FALSE(get_direct_chat_by_contact(rec.sys(), "4915123456789").has_value());
    EXPECT_TRUE(get_contact_chats(rec.sys(), ALICE).empty());
    EXPECT_TRUE(search_contacts(rec.sys(), "ali").empty());
    EXPECT_EQ(rec.logs, lines(5));
  }
}

TEST(DbErrorsTest, MissingStoreDirectory) {
  test_support::ScopedStoreDir missing("/nonexistent/tandrel/store");
  expect_every_operation_fails_with("Database error: unable to open database file");
  Recorder rec;
  EXPECT_EQ(get_sender_name(rec.sys(), ALICE), ALICE);
  EXPECT_EQ(rec.logs,
            Lines{"Database error while getting sender name: unable to open database file"});
}

TEST(DbErrorsTest, MissingStoreDirectoryWinsOverAnInvalidDate) {
  test_support::ScopedStoreDir missing("/nonexistent/tandrel/store");
  Recorder rec;
  ListMessagesArgs a;
  a.after = "yesterday";
  EXPECT_EQ(list_messages(rec.sys(), a), std::nullopt);
  EXPECT_EQ(rec.logs, Lines{"Database error: unable to open database file"});
}

TEST(DbErrorsTest, FileThatIsNotADatabase) {
  TempStore store(false);
  std::ofstream(store.db_path()) << std::string(4096, 'x');
  expect_every_operation_fails_with("Database error: file is not a database");
  Recorder rec;
  EXPECT_EQ(get_sender_name(rec.sys(), ALICE), ALICE);
  EXPECT_EQ(rec.logs, Lines{"Database error while getting sender name: file is not a database"});
}

// A store directory the bridge has not written a store into (or only the empty file an older
// server left by opening it) holds no history: every operation answers as for an error, none
// reports one, and no file is made.
TEST(DbErrorsTest, AStoreDirectoryWithoutAStoreIsQuietlyEmpty) {
  for (const bool empty_file : {false, true}) {
    SCOPED_TRACE(empty_file ? "an empty messages.db" : "no messages.db");
    TempStore store(false);
    if (empty_file) std::ofstream{store.db_path()};
    expect_every_operation_fails_with(std::nullopt);
    Recorder rec;
    EXPECT_EQ(get_sender_name(rec.sys(), ALICE), ALICE);
    EXPECT_EQ(error_of<NoStore>([&] { get_message_context(rec.sys(), "m1"); }),
              "No messages yet: the store " + store.dir() +
                  " holds no messages.db (the bridge writes it when it first runs)");
    EXPECT_EQ(rec.logs, Lines{});
    EXPECT_EQ(std::ifstream(store.db_path()).good(), empty_file);
  }
}

// A message table whose id column names a collation that only the fixture's connection
// knows: the hit query works, every look-up by id fails inside the engine.
void make_store_failing_on_id_lookups(const TempStore& store) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store.db_path().c_str(), &db), SQLITE_OK);
  sqlite3_create_collation(db, "tandrel_test", SQLITE_UTF8, nullptr,
                           [](void*, int an, const void* a, int bn, const void* b) {
                             int c =
                                 std::string_view(static_cast<const char*>(a), an)
                                     .compare(std::string_view(static_cast<const char*>(b), bn));
                             return c < 0 ? -1 : c > 0;
                           });
  ASSERT_EQ(sqlite3_exec(
                db,
                "CREATE TABLE chats (jid TEXT PRIMARY KEY, name TEXT, last_message_time TIMESTAMP);"
                "CREATE TABLE messages (id TEXT COLLATE tandrel_test, chat_jid TEXT,"
                " sender TEXT, content TEXT, timestamp TIMESTAMP, is_from_me BOOLEAN,"
                " media_type TEXT);"
                "INSERT INTO chats VALUES ('4915123456789@s.whatsapp.net', 'Alice',"
                " '2024-05-01 10:00:00');"
                "INSERT INTO messages VALUES ('m1', '4915123456789@s.whatsapp.net',"
                " '4915123456789@s.whatsapp.net', 'hi', '2024-05-01 10:00:00', 0, NULL);",
                nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

TEST(DbErrorsTest, ErrorInsideAContextLookupIsReportedTwice) {
  TempStore store(false);
  make_store_failing_on_id_lookups(store);
  const std::string line = "Database error: no such collation sequence: tandrel_test";
  Recorder rec;
  ListMessagesArgs no_context;
  no_context.include_context = false;
  EXPECT_EQ(list_messages(rec.sys(), no_context),
            "[2024-05-01 10:00:00] Chat: Alice From: Alice: hi\n");
  EXPECT_TRUE(rec.logs.empty());
  EXPECT_EQ(list_messages(rec.sys(), ListMessagesArgs{}), std::nullopt);
  EXPECT_EQ(rec.logs, (Lines{line, line}));
  rec.logs.clear();
  EXPECT_EQ(error_of<DbError>([&] { get_message_context(rec.sys(), "m1"); }),
            "no such collation sequence: tandrel_test");
  EXPECT_EQ(rec.logs, Lines{line});
}

// Sender names are looked up once per call, but a lookup that failed is not remembered:
// each message whose sender could not be looked up reports it, as before. A sender longer
// than the engine allows in a LIKE pattern fails the fallback lookup by phone part.
TEST(DbErrorsTest, FailedSenderLookupIsReportedForEveryMessage) {
  TempStore store;
  const std::string huge(50001, '7');
  store.add_chat(ALICE, "Alice", "2024-05-01 10:01:00");
  store.add_message("m1", ALICE, huge, "hi", "2024-05-01 10:00:00");
  store.add_message("m2", ALICE, huge, "there", "2024-05-01 10:01:00");
  store.add_message("m3", ALICE, "4915123456789", "again", "2024-05-01 10:02:00");
  Recorder rec;
  ListMessagesArgs no_context;
  no_context.include_context = false;
  const std::string from_huge = " Chat: Alice From: " + huge + ": ";
  EXPECT_EQ(list_messages(rec.sys(), no_context),
            "[2024-05-01 10:02:00] Chat: Alice From: Alice: again\n"
            "[2024-05-01 10:01:00]" +
                from_huge + "there\n" + "[2024-05-01 10:00:00]" + from_huge + "hi\n");
  const std::string line =
      "Database error while getting sender name: LIKE or GLOB pattern too complex";
  EXPECT_EQ(rec.logs, (Lines{line, line}));
}

// Holds an exclusive lock on the store from another connection while it lives.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~ExclusiveLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

// The operations under a call scope whose busy wait is a fifth of a second, so that only
// the one test that keeps the store's own wait pays its five seconds.
class LockedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.add_chat(ALICE, "Alice", "2024-05-01 10:00:00");
    store.add_message("m1", ALICE, ALICE, "hi", "2024-05-01 10:00:00");
    started = std::chrono::steady_clock::now();
  }
  // The operation waited for the lock for the whole busy wait before giving up.
  void expect_waited(double seconds = SHORT_WAIT_MS / 1000.0) {
    double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(waited, seconds * 0.9);
  }
  static constexpr int SHORT_WAIT_MS = 200;
  TempStore store;
  Recorder rec;
  std::optional<CallScope> scope{std::in_place, [] { return false; }, MAX_CALL_READ_BYTES,
                                 SHORT_WAIT_MS};
  std::chrono::steady_clock::time_point started;
  const std::string line = "Database error: database is locked";
};

// Outside a call scope, as the store's other callers open it: the real five seconds.
TEST_F(LockedStoreTest, ListMessagesGivesEmptyList) {
  scope.reset();
  ExclusiveLock lock(store.db_path());
  EXPECT_EQ(list_messages(rec.sys(), ListMessagesArgs{}), std::nullopt);
  EXPECT_EQ(rec.logs, Lines{line});
  expect_waited(BUSY_TIMEOUT_MS / 1000.0);
}

TEST_F(LockedStoreTest, MessageContextLetsTheErrorThrough) {
  ExclusiveLock lock(store.db_path());
  EXPECT_EQ(error_of<DbError>([&] { get_message_context(rec.sys(), "m1"); }), "database is locked");
  EXPECT_EQ(rec.logs, Lines{line});
  expect_waited();
}

TEST_F(LockedStoreTest, ListChatsGivesEmptyList) {
  ExclusiveLock lock(store.db_path());
  EXPECT_TRUE(list_chats(rec.sys(), ListChatsArgs{}).empty());
  EXPECT_EQ(rec.logs, Lines{line});
  expect_waited();
}

TEST_F(LockedStoreTest, SenderNameFallsBackToTheSender) {
  ExclusiveLock lock(store.db_path());
  EXPECT_EQ(get_sender_name(rec.sys(), ALICE), ALICE);
  EXPECT_EQ(rec.logs, Lines{"Database error while getting sender name: database is locked"});
  expect_waited();
}

TEST_F(LockedStoreTest, WorksAgainOnceTheLockIsGone) {
  { ExclusiveLock lock(store.db_path()); }
  EXPECT_EQ(get_last_interaction(rec.sys(), ALICE),
            "[2024-05-01 10:00:00] Chat: Alice From: Alice: hi\n");
  EXPECT_TRUE(rec.logs.empty());
}

}  // namespace
}  // namespace store
