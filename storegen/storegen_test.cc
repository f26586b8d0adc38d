#include "storegen/storegen.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "store/chats.h"
#include "store/datetime.h"
#include "store/location.h"
#include "store/messages.h"
#include "storegen/calendar.h"
#include "testing/error_of.h"
#include "testing/recorder.h"
#include "testing/store_dir.h"
#include "testing/temp_dir.h"

namespace storegen {
namespace {

namespace fs = std::filesystem;
using test_support::error_of;
using test_support::Recorder;
using test_support::TempDir;

// A read-only view of a generated store.
class Db {
 public:
  explicit Db(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + path);
  }
  ~Db() { sqlite3_close(db_); }
  // Every row of a query, its columns joined by "|" (null as "NULL").
  std::vector<std::string> rows(const std::string& sql) const {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += "|";
        const auto* t = sqlite3_column_text(st, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string one(const std::string& sql) const {
    auto r = rows(sql);
    return r.empty() ? "" : r[0];
  }
  long long number(const std::string& sql) const { return std::stoll(one(sql)); }

 private:
  sqlite3* db_ = nullptr;
};

std::string dump(const std::string& path) {
  Db db(path);
  std::string out;
  for (const auto& r : db.rows("SELECT * FROM chats ORDER BY rowid")) out += r + "\n";
  for (const auto& r : db.rows("SELECT * FROM messages ORDER BY rowid")) out += r + "\n";
  return out;
}

Options sized(std::int64_t messages, std::uint64_t seed = 1) {
  Options o;
  o.messages = messages;
  o.seed = seed;
  return o;
}

TEST(StoregenTest, SameSeedSameStoreAndMedia) {
  TempDir dir;
  std::vector<std::string> media_a, media_b;
  Options a = sized(3000, 7);
  a.on_media = [&](const MediaItem& m) { media_a.push_back(m.message_id + m.filename + m.bytes); };
  Options b = a;
  b.on_media = [&](const MediaItem& m) { media_b.push_back(m.message_id + m.filename + m.bytes); };
  generate(dir.file("a.db"), a);
  generate(dir.file("b.db"), b);
  EXPECT_EQ(dump(dir.file("a.db")), dump(dir.file("b.db")));
  EXPECT_FALSE(media_a.empty());
  EXPECT_EQ(media_a, media_b);
}

TEST(StoregenTest, OtherSeedOtherStore) {
  TempDir dir;
  generate(dir.file("a.db"), sized(500, 1));
  generate(dir.file("b.db"), sized(500, 2));
  EXPECT_NE(dump(dir.file("a.db")), dump(dir.file("b.db")));
}

std::string store_time(std::int64_t t) {
  // The store layout of a time given as seconds since 1970 (wall clock).
  store::DateTime d;
  const std::int64_t days = t / 86400, secs = t % 86400;
  std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097, doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  d.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  d.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  d.year = static_cast<int>(yoe + era * 400 + (d.month <= 2));
  d.hour = static_cast<int>(secs / 3600);
  d.minute = static_cast<int>(secs / 60 % 60);
  d.second = static_cast<int>(secs % 60);
  return store::format_ymd_hms(d);
}

// The invariants every generated store keeps.
void expect_consistent(const std::string& path, const Summary& s, std::int64_t messages,
                       std::int64_t end_time) {
  Db db(path);
  EXPECT_EQ(s.messages, messages);
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM messages"), messages);
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM chats"), s.chats);
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM messages WHERE media_type IS NOT NULL"), s.media);
  // Every chat has messages, and its last_message_time is its newest message's time.
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM chats WHERE last_message_time IS NOT "
                      "(SELECT MAX(timestamp) FROM messages WHERE chat_jid = chats.jid)"),
            0);
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM chats WHERE last_message_time IS NULL"), 0);
  EXPECT_EQ(
      db.number("SELECT COUNT(*) FROM messages WHERE chat_jid NOT IN (SELECT jid FROM chats)"), 0);
  // No two messages share a time, so the latest message of a chat is one row.
  EXPECT_EQ(db.number("SELECT COUNT(DISTINCT timestamp) FROM messages"), messages);
  // One layout, older than the end.
  for (const std::string& t : db.rows("SELECT timestamp FROM messages")) {
    ASSERT_EQ(t.size(), 19u) << t;
    std::optional<store::DateTime> parsed = store::parse_iso8601(t);
    ASSERT_TRUE(parsed.has_value()) << t;
    ASSERT_EQ(store::format_ymd_hms(*parsed), t);
  }
  if (messages > 0) {
    EXPECT_LT(db.one("SELECT MAX(timestamp) FROM messages"), store_time(end_time));
  }
  // Media rows carry a file name and a known type; text rows none.
  EXPECT_EQ(
      db.number("SELECT COUNT(*) FROM messages WHERE (media_type IS NULL) != (filename IS NULL)"),
      0);
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM messages WHERE media_type NOT IN "
                      "('image', 'video', 'audio', 'document')"),
            0);
  // JIDs: phone numbers for people, 120363... for groups.
  for (const std::string& jid : db.rows("SELECT jid FROM chats")) {
    const bool group = jid.ends_with("@g.us");
    const std::string user = jid.substr(0, jid.find('@'));
    EXPECT_TRUE(group || jid.ends_with("@s.whatsapp.net")) << jid;
    EXPECT_TRUE(std::all_of(user.begin(), user.end(), ::isdigit)) << jid;
    if (group) {
      EXPECT_TRUE(user.starts_with("120363")) << jid;
    }
  }
  // Senders are bare phone numbers; the user's own messages carry MY_PHONE.
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM messages WHERE sender LIKE '%@%'"), 0);
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM messages WHERE is_from_me = 1 AND sender != '" +
                      std::string(MY_PHONE) + "'"),
            0);
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM messages WHERE is_from_me = 0 AND sender = '" +
                      std::string(MY_PHONE) + "'"),
            0);
}

TEST(StoregenTest, DemoStoreIsConsistent) {
  TempDir dir;
  Summary s = generate(dir.file("m.db"), Options{});
  expect_consistent(dir.file("m.db"), s, 400, DEFAULT_END_TIME);
  EXPECT_EQ(s.chats, 12);
  Db db(dir.file("m.db"));
  EXPECT_LT(db.one("SELECT MAX(timestamp) FROM messages"), store_time(DEFAULT_END_TIME));
  // Six weeks of history.
  EXPECT_GE(db.one("SELECT MIN(timestamp) FROM messages"),
            store_time(DEFAULT_END_TIME - 42 * 86400));
  EXPECT_LT(db.one("SELECT MIN(timestamp) FROM messages"),
            store_time(DEFAULT_END_TIME - 35 * 86400));
  EXPECT_GE(s.media, 10);
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM chats WHERE jid LIKE '%@g.us'") >= 2, true);
}

TEST(StoregenTest, LargerStoreIsConsistentSkewedAndSpansYears) {
  TempDir dir;
  const std::int64_t n = 30000;
  Summary s = generate(dir.file("m.db"), sized(n, 3));
  expect_consistent(dir.file("m.db"), s, n, DEFAULT_END_TIME);
  EXPECT_EQ(s.chats, 100);
  Db db(dir.file("m.db"));
  // Years of history.
  EXPECT_LT(db.one("SELECT MIN(timestamp) FROM messages"),
            store_time(DEFAULT_END_TIME - 4 * 365 * 86400LL));
  // A tenth of the chats hold most of the messages.
  const long long top = db.number(
      "SELECT SUM(c) FROM (SELECT COUNT(*) AS c FROM messages GROUP BY chat_jid ORDER BY c DESC "
      "LIMIT 10)");
  EXPECT_GT(top, n / 2);
  // Groups have several senders besides the user.
  for (const std::string& g : db.rows("SELECT jid FROM chats WHERE jid LIKE '%@g.us'")) {
    const long long senders = db.number(
        "SELECT COUNT(DISTINCT sender) FROM messages WHERE is_from_me = 0 AND chat_jid = '" + g +
        "'");
    const long long msgs = db.number("SELECT COUNT(*) FROM messages WHERE chat_jid = '" + g + "'");
    if (msgs >= 40) {
      EXPECT_GE(senders, 2) << g;
    }
  }
  // A share of media, of every kind; text lengths from a word to a paragraph.
  EXPECT_GT(s.media, n * 4 / 100);
  EXPECT_LT(s.media, n * 8 / 100);
  EXPECT_EQ(db.number("SELECT COUNT(DISTINCT media_type) FROM messages"), 4);
  EXPECT_LT(db.number("SELECT MIN(LENGTH(content)) FROM messages WHERE media_type IS NULL"), 4);
  EXPECT_GT(db.number("SELECT MAX(LENGTH(content)) FROM messages"), 200);
  const long long avg =
      db.number("SELECT CAST(AVG(LENGTH(content)) AS INT) FROM messages WHERE media_type IS NULL");
  EXPECT_GT(avg, 15);
  EXPECT_LT(avg, 80);
}

TEST(StoregenTest, FixedDemoContent) {
  TempDir dir;
  generate(dir.file("m.db"), Options{});
  Db db(dir.file("m.db"));
  EXPECT_EQ(db.one("SELECT name FROM chats WHERE jid = '" + std::string(ALICE_JID) + "'"),
            "Alice Weber");
  EXPECT_EQ(db.one("SELECT name FROM chats WHERE jid = '" + std::string(FAMILY_JID) + "'"),
            "Family");
  EXPECT_EQ(db.one("SELECT name FROM chats WHERE jid = '" + std::string(CLIMBING_JID) + "'"),
            "Climbing Crew");
  EXPECT_EQ(
      db.one("SELECT chat_jid, sender, content, media_type, is_from_me FROM messages WHERE id = '" +
             std::string(HOLIDAY_PHOTO_ID) + "'"),
      std::string(FAMILY_JID) + "|4915112345670|holiday photo|image|0");
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM messages WHERE id LIKE '3EB0DEMO%'"),
            FIXED_MESSAGE_COUNT);
  // Through the store's own queries.
  test_support::ScopedStoreDir store_dir(dir.path().string());
  std::rename(dir.file("m.db").c_str(), dir.file("messages.db").c_str());
  Recorder rec;
  const sys::Sys s = rec.sys();
  std::vector<store::Contact> alice = store::search_contacts(s, "alice");
  ASSERT_FALSE(alice.empty());
  EXPECT_EQ(alice[0].jid, ALICE_JID);
  store::ListMessagesArgs q;
  q.query = "dinner on friday";
  q.include_context = false;
  std::optional<std::string> text = store::list_messages(s, q);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(
      text->find("Chat: Alice Weber From: Alice Weber: Hey! Are we still on for dinner on Friday?"),
      std::string::npos)
      << *text;
  store::MessageContext ctx = store::get_message_context(s, HOLIDAY_PHOTO_ID, 2, 2);
  EXPECT_EQ(ctx.message.chat_name, "Family");
  q = store::ListMessagesArgs{};
  q.sender_phone_number = "4915123456789";
  q.include_context = false;
  text = store::list_messages(s, q);
  EXPECT_NE(text->find("Chat: Climbing Crew From: Alice Weber: Me too! Bringing my new shoes"),
            std::string::npos);
  EXPECT_TRUE(store::get_last_interaction(s, CLIMBING_JID).has_value());
  EXPECT_TRUE(rec.logs.empty());
}

TEST(StoregenTest, MediaCallbackMatchesTheRows) {
  TempDir dir;
  std::map<std::string, MediaItem> items;
  Options o = sized(2000, 5);
  o.on_media = [&](const MediaItem& m) { items[m.message_id] = m; };
  Summary s = generate(dir.file("m.db"), o);
  EXPECT_EQ(static_cast<std::int64_t>(items.size()), s.media);
  Db db(dir.file("m.db"));
  for (const std::string& row : db.rows("SELECT id, chat_jid, media_type, filename FROM messages "
                                        "WHERE media_type IS NOT NULL")) {
    const std::string id = row.substr(0, row.find('|'));
    ASSERT_TRUE(items.count(id)) << row;
    const MediaItem& m = items[id];
    EXPECT_EQ(m.message_id + "|" + m.chat_jid + "|" + m.media_type + "|" + m.filename, row);
    EXPECT_FALSE(m.bytes.empty());
    EXPECT_LT(m.bytes.size(), 20000u);
    if (m.media_type == "image") {
      EXPECT_TRUE(m.bytes.starts_with("\x89PNG")) << row;
    }
    if (m.media_type == "audio") {
      EXPECT_TRUE(m.bytes.starts_with("OggS")) << row;
    }
    if (m.media_type == "video") {
      EXPECT_EQ(m.bytes.substr(4, 4), "ftyp") << row;
    }
    if (m.media_type == "document") {
      EXPECT_TRUE(m.bytes.starts_with("%PDF-")) << row;
    }
  }
}

TEST(StoregenTest, CallbackErrorAbortsAndRemovesTheFile) {
  TempDir dir;
  Options o;
  o.on_media = [](const MediaItem&) { throw std::runtime_error("disk full"); };
  EXPECT_EQ(error_of<std::runtime_error>([&] { generate(dir.file("m.db"), o); }),
            "cannot create the store " + dir.file("m.db") + ": disk full");
  EXPECT_FALSE(fs::exists(dir.file("m.db")));
}

TEST(StoregenTest, RefusesAnExistingFile) {
  TempDir dir;
  generate(dir.file("m.db"), sized(50));
  EXPECT_THROW(generate(dir.file("m.db"), sized(50)), std::runtime_error);
  EXPECT_EQ(Db(dir.file("m.db")).number("SELECT COUNT(*) FROM messages"), 50);
}

TEST(StoregenTest, SmallAndExplicitSizes) {
  TempDir dir;
  Summary s = generate(dir.file("zero.db"), sized(0));
  EXPECT_EQ(s.messages, 0);
  EXPECT_EQ(s.chats, 0);
  s = generate(dir.file("five.db"), sized(5));
  EXPECT_EQ(s.messages, 5);
  EXPECT_LE(s.chats, 5);
  expect_consistent(dir.file("five.db"), s, 5, DEFAULT_END_TIME);
  s = generate(dir.file("script.db"), sized(FIXED_MESSAGE_COUNT));
  expect_consistent(dir.file("script.db"), s, FIXED_MESSAGE_COUNT, DEFAULT_END_TIME);
  EXPECT_EQ(s.chats, 9);
  Options o = sized(2000);
  o.chats = 50;
  s = generate(dir.file("fifty.db"), o);
  EXPECT_EQ(s.chats, 50);
  expect_consistent(dir.file("fifty.db"), s, 2000, DEFAULT_END_TIME);
}

TEST(StoregenTest, EndTimeMovesTheHistory) {
  TempDir dir;
  Options o;
  o.end_time =
      DEFAULT_END_TIME - 7 * 86400 - 6 * 3600;  // a Friday, 14:00: before the script's day ends
  Summary s = generate(dir.file("m.db"), o);
  expect_consistent(dir.file("m.db"), s, 400, o.end_time);
  Db db(dir.file("m.db"));
  EXPECT_LT(db.one("SELECT MAX(timestamp) FROM messages"), store_time(o.end_time));
}

// A stored_time that gives the plain layout changes nothing, draws included.
TEST(StoregenTest, StoredTimeInThePlainLayoutGivesTheSameStore) {
  TempDir dir;
  Options plain = sized(3000, 4);
  Options given = plain;
  given.stored_time = [](std::int64_t t) { return std::optional<std::string>(store_time(t)); };
  generate(dir.file("plain.db"), plain);
  generate(dir.file("given.db"), given);
  EXPECT_EQ(dump(dir.file("plain.db")), dump(dir.file("given.db")));
}

// A clock that skips 18:00 to 19:00 every day, in a zone one hour east: the busiest filler hour
// and several scripted lines fall into the skipped hour.
TEST(StoregenTest, StoredTimeDatesEveryRowAndNothingInASkippedHour) {
  TempDir dir;
  Options o;
  o.stored_time = [](std::int64_t t) -> std::optional<std::string> {
    if (t % 86400 / 3600 == 18) return std::nullopt;
    return store_time(t) + "+01:00";
  };
  const Summary s = generate(dir.file("m.db"), o);
  Db db(dir.file("m.db"));
  EXPECT_EQ(s.messages, 400);
  std::vector<std::string> stamps = db.rows("SELECT timestamp FROM messages");
  for (const std::string& t : db.rows("SELECT last_message_time FROM chats")) stamps.push_back(t);
  for (const std::string& t : stamps) {
    ASSERT_EQ(t.size(), 25u) << t;
    EXPECT_TRUE(t.ends_with("+01:00")) << t;
    EXPECT_NE(t.substr(11, 2), "18") << t;
    std::optional<store::DateTime> parsed = store::parse_iso8601(t);
    ASSERT_TRUE(parsed.has_value()) << t;
  }
  EXPECT_EQ(db.number("SELECT COUNT(DISTINCT timestamp) FROM messages"), 400);
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM chats WHERE last_message_time IS NOT "
                      "(SELECT MAX(timestamp) FROM messages WHERE chat_jid = chats.jid)"),
            0);
  EXPECT_LT(db.one("SELECT MAX(timestamp) FROM messages"), store_time(DEFAULT_END_TIME));
  // The scripted dinner talk (18:02 to 18:31) moved past the skipped hour, in its order.
  const std::string alice = std::string(ALICE_JID);
  EXPECT_EQ(db.rows("SELECT id FROM messages WHERE chat_jid = '" + alice +
                    "' AND id LIKE '3EB0DEMO%' ORDER BY timestamp"),
            db.rows("SELECT id FROM messages WHERE chat_jid = '" + alice +
                    "' AND id LIKE '3EB0DEMO%' ORDER BY id"));
  EXPECT_EQ(db.one("SELECT substr(timestamp, 12, 8) FROM messages WHERE content = "
                   "'Hey! Are we still on for dinner on Friday?'"),
            "19:00:00");
}

TEST(StoregenTest, GeneratesIntoAnOpenDatabase) {
  TempDir dir;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("m.db").c_str(), &db), SQLITE_OK);
  Summary s = generate_into(db, sized(300));
  // Rows that exist already make it fail, leaving the store as it was.
  EXPECT_THROW(generate_into(db, sized(300)), std::runtime_error);
  sqlite3_close(db);
  expect_consistent(dir.file("m.db"), s, 300, DEFAULT_END_TIME);
}

TEST(ParseDay, GoesByTheCalendar) {
  struct {
    const char* text;
    std::optional<std::int64_t> day;
  } good[] = {
      {"1970-01-01", 0},     {"2025-06-13", DEFAULT_END_TIME / DAY_SECONDS},
      {"2024-02-29", 19782},  // a leap year
      {"2000-02-29", 11016},  // divisible by 400: a leap year
      {"1969-12-31", -1},
  };
  for (const auto& c : good) {
    ParsedDay d = parse_day(c.text);
    EXPECT_EQ(d.day, c.day) << c.text << ": " << d.error;
  }
  // Shaped like a date, but no such day.
  for (const char* text : {"2025-02-31", "2025-02-29", "1900-02-29", "2025-04-31", "2025-13-01",
                           "2025-00-10", "2025-06-00", "2025-06-32"}) {
    ParsedDay d = parse_day(text);
    EXPECT_FALSE(d.day.has_value()) << text;
    EXPECT_EQ(d.error, std::string(text) + " is not a day of the calendar");
  }
  for (const char* text : {"", "2025/06/13", "20250613", "2025-06-13x", "June 13"}) {
    ParsedDay d = parse_day(text);
    EXPECT_FALSE(d.day.has_value()) << text;
    EXPECT_EQ(d.error, "needs a date YYYY-MM-DD") << text;
  }
}

}  // namespace
}  // namespace storegen
