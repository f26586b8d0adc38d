// The sources of the events on real stores in temporary directories: rows added after a
// cursor, the filters, the person's own and imported rows left out, the replay bound,
// cursors of another store or forged refused; and the link's changes over a scripted status.
#include "feeds/feeds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "feeds/types.h"
#include "store/arrivals.h"
#include "testing/temp_dir.h"
#include "testing/test_store.h"

namespace {

using mcp::json;
using test_support::TempStore;

// A direct chat's JID; its phone part "4917012345" is the sender stored on most of its rows, and a
// senders list naming this JID lets through rows whose sender is stored either as those digits or
// as the full JID.
const std::string LANDLORD = "4917012345@s.whatsapp.net";
// A group JID: used both as a chat to filter on and, in the senders test, to show that naming a
// group admits nobody.
const std::string GROUP = "123-456@g.us";

// Builds seams with only the cursor key and a fixed clock at 2026-01-01T00:00:00Z; change_token,
// link_probe, link_status and senders stay empty, so each test that needs one sets it itself. The
// key is read once here from the store directory, and a failure is reported as a test failure at
// once.
feeds::FeedSeams seams_for(const std::string& store_dir) {
  feeds::FeedSeams seams;
  auto key = feeds::store_key(store_dir);
  EXPECT_TRUE(key) << key.error();
  seams.key = [key]() -> sys::Expected<feeds::CursorKey> { return *key; };
  seams.now_ms = [] { return std::int64_t{1767225600000}; };
  return seams;
}

// Unwraps a read's outcome; on an EventError it records the failure and returns an empty Batch, so
// the test goes on and its later expectations show what was missing.
mcp::Batch batch(const mcp::ReadOutcome& o) {
  if (auto* e = std::get_if<mcp::EventError>(&o)) {
    ADD_FAILURE() << "read failed: " << e->message;
    return {};
  }
  return std::get<mcp::Batch>(o);
}

// A read request with the given cursor and arguments; no cursor asks the feed to start at the
// present end, and the event count defaults to the largest an answer may hold.
mcp::ReadRequest from(const std::optional<std::string>& cursor, json args = json::object(),
                      std::size_t max = mcp::MAX_EVENTS_PER_ANSWER) {
  mcp::ReadRequest r;
  r.arguments = std::move(args);
  r.cursor = cursor;
  r.max_events = max;
  return r;
}

// The "id" of each event's payload, in the order the batch holds them, so tests compare both which
// rows came and their order.
std::vector<std::string> ids(const mcp::Batch& b) {
  std::vector<std::string> out;
  for (const auto& e : b.events) out.push_back(e.data["id"].get<std::string>());
  return out;
}

// Each test starts with two chats and one message, "old", stored before the first read; start_ is
// the cursor that read returns, so "old" lies before it and never appears in a later batch.
class MessageFeed : public ::testing::Test {
 protected:
  MessageFeed() {
    store_.add_chat(LANDLORD, "Landlord", "2026-01-01 09:00:00");
    store_.add_chat(GROUP, "Climbing", "2026-01-01 09:00:00");
    store_.add_message("old", LANDLORD, "4917012345", "before we looked",
                       "2026-01-01 09:00:00.000000+01:00");
    feed_ = feeds::message_received_feed(sys::real(), seams_for(store_.dir()));
    // A read with no cursor hands back the store's present end as its cursor.
    start_ = batch(feed_.read(from(std::nullopt))).cursor;
  }
  TempStore store_;
  mcp::EventFeed feed_;
  std::string start_;
};

TEST_F(MessageFeed, StartsFromNowThenReportsWhatArrivedOldestFirstAsTheToolsRenderIt) {
  // Nothing was added since start_, so the same cursor reads no events.
  EXPECT_TRUE(batch(feed_.read(from(start_))).events.empty());
  store_.add_message("m1", LANDLORD, "4917012345", "The rent is due",
                     "2026-01-02 10:00:00.000000+01:00");
  store_.add_message("m2", GROUP, "4915550000", "Who climbs on Friday?",
                     "2026-01-02 10:01:00.000000+01:00", 0, "image");
  // Both rows lie past start_ and come oldest first, across two chats and with a media row among
  // them.
  mcp::Batch b = batch(feed_.read(from(start_)));
  ASSERT_EQ(ids(b), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_FALSE(b.truncated);
  EXPECT_FALSE(b.has_more);
  // The stored "2026-01-02 10:00:00.000000+01:00" comes out with a T, without its fraction, and
  // with its offset kept.
  EXPECT_EQ(b.events[0].timestamp, "2026-01-02T10:00:00+01:00");
  // The payload is compared as dumped text, so its key order counts as well as its values; a row
  // without media gives a null media_type.
  EXPECT_EQ(b.events[0].data.dump(),
            json::parse(R"({"timestamp":"2026-01-02T10:00:00+01:00","sender":"4917012345",
              "content":"The rent is due","is_from_me":0,"chat_jid":"4917012345@s.whatsapp.net",
              "id":"m1","chat_name":"Landlord","media_type":null})")
                .dump());
  EXPECT_EQ(b.events[1].data["media_type"], "image");
  // The cursor after the last event reads nothing more; the batch's cursor is the same place.
  EXPECT_TRUE(batch(feed_.read(from(b.events[1].cursor))).events.empty());
  EXPECT_TRUE(batch(feed_.read(from(b.cursor))).events.empty());
  // From the cursor between them, only the second; its id is the same as before.
  mcp::Batch rest = batch(feed_.read(from(b.events[0].cursor)));
  ASSERT_EQ(ids(rest), (std::vector<std::string>{"m2"}));
  // An event's id depends on the row, not on the cursor it was read from.
  EXPECT_EQ(rest.events[0].event_id, b.events[1].event_id);
  EXPECT_NE(b.events[0].event_id, b.events[1].event_id);
}

// Of the rows added here, one sent by the person (is_from_me 1), one whose id starts "imp-" and
// one in a chat listed in imported_chats are all expected to give no event; only "news" does.
TEST_F(MessageFeed, TheOwnMessagesAndImportedHistoryFireNothing) {
  store_.exec("INSERT INTO chats (jid, name) VALUES ('anna.3f9a@imported.invalid', 'Anna')");
  store_.exec("INSERT INTO imported_chats (jid) VALUES ('anna.3f9a@imported.invalid')");
  store_.add_message("mine", LANDLORD, "me", "I paid", "2026-01-02 10:00:00+01:00", 1);
  store_.add_message("imp-1a2b", LANDLORD, "4917012345", "from an export",
                     "2025-05-01 10:00:00+02:00");
  store_.add_message("x1", "anna.3f9a@imported.invalid", "anna.3f9a@imported.invalid", "hi",
                     "2025-05-01 10:00:00+02:00");
  store_.add_message("news", LANDLORD, "4917012345", "Got it", "2026-01-02 10:05:00+01:00");
  EXPECT_EQ(ids(batch(feed_.read(from(start_)))), (std::vector<std::string>{"news"}));
}

// The filters of a read act alone or together: query matches regardless of case ("rises" finds
// "RISES"), an empty chat_jid filters nothing, and a query of "%" returns all three rows though
// none of them holds a percent sign.
TEST_F(MessageFeed, FiltersHoldAsInListMessages) {
  store_.add_message("a", LANDLORD, "4917012345", "Rent RISES in May", "2026-01-02 10:00:00");
  store_.add_message("b", GROUP, "4917012345", "rent? no, climbing", "2026-01-02 10:01:00");
  store_.add_message("c", GROUP, "4915550000", "Friday!", "2026-01-02 10:02:00");
  struct {
    json args;
    std::vector<std::string> want;
  } cases[] = {
      {json::object(), {"a", "b", "c"}},
      {{{"chat_jid", GROUP}}, {"b", "c"}},
      {{{"sender_phone_number", "4917012345"}}, {"a", "b"}},
      {{{"query", "rent"}}, {"a", "b"}},
      {{{"query", "rises"}}, {"a"}},
      {{{"chat_jid", GROUP}, {"sender_phone_number", "4917012345"}}, {"b"}},
      {{{"chat_jid", ""}}, {"a", "b", "c"}},
      {{{"query", "%"}}, {"a", "b", "c"}},
      {{{"chat_jid", LANDLORD}, {"query", "friday"}}, {}},
  };
  // Each case's arguments are printed when it fails, so the failing filter is named.
  for (const auto& c : cases)
    EXPECT_EQ(ids(batch(feed_.read(from(start_, c.args)))), c.want) << c.args.dump();
}

// A filtered read still moves its cursor over the rows it did not match, so the next read starts
// past them instead of looking at them again.
TEST_F(MessageFeed, AFilteredCursorStillMovesPastWhatDidNotMatch) {
  store_.add_message("a", GROUP, "4915550000", "noise", "2026-01-02 10:00:00");
  mcp::Batch b = batch(feed_.read(from(start_, {{"chat_jid", LANDLORD}})));
  EXPECT_TRUE(b.events.empty());
  // No event came, yet the cursor is not start_: it passed the unmatched "a".
  EXPECT_NE(b.cursor, start_);
  store_.add_message("b", LANDLORD, "4917012345", "signal", "2026-01-02 10:01:00");
  EXPECT_EQ(ids(batch(feed_.read(from(b.cursor, {{"chat_jid", LANDLORD}})))),
            (std::vector<std::string>{"b"}));
}

TEST_F(MessageFeed, BatchesAreBoundedAndAReplayPastItsBoundIsTruncated) {
  // A recursive query inserts rows r1 to r1005 (REPLAY_LIMIT + 5) in one statement, all at the
  // same time in the direct chat.
  store_.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
              std::to_string(feeds::REPLAY_LIMIT + 5) +
              ") INSERT INTO messages (id, chat_jid, sender, content, timestamp, is_from_me) "
              "SELECT 'r' || i, '" +
              LANDLORD + "', '4917012345', 'flood', '2026-01-03 10:00:00', 0 FROM n");
  // Ten events at most, from a cursor that lies 1005 rows back.
  mcp::Batch b = batch(feed_.read(from(start_, json::object(), 10)));
  // Truncated because the five oldest fall outside the replay bound; has_more because 995 of the
  // kept 1000 remain after these ten.
  EXPECT_TRUE(b.truncated);
  EXPECT_TRUE(b.has_more);
  ASSERT_EQ(b.events.size(), 10u);
  // The oldest five are skipped: the replay holds the newest REPLAY_LIMIT.
  EXPECT_EQ(b.events.front().data["id"], "r6");
  // Delivery starts past the skipped five.
  EXPECT_TRUE(batch(feed_.read(from(b.start_cursor, json::object(), 1))).events[0].data["id"] ==
              "r6");
  // With more to come, the batch's cursor is the cursor of its last event (r15), not the end of
  // the store.
  EXPECT_EQ(b.cursor, b.events.back().cursor);
  mcp::Batch next = batch(feed_.read(from(b.cursor, json::object(), 10)));
  EXPECT_FALSE(next.truncated);
  // From r15 the 990 rows left fit within the bound, so nothing is skipped and r16 follows.
  EXPECT_EQ(next.events.front().data["id"], "r16");
}

// Every read of a stream after its first carries on from its own cursor: however many rows
// a fast writer added, it gets all of them, in order, once.
TEST_F(MessageFeed, AStreamCatchingUpFromItsOwnCursorGetsEveryRowPastTheReplayBound) {
  // 1250 rows, 250 past the replay bound, so a plain read from start_ would skip the oldest.
  store_.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
              std::to_string(feeds::REPLAY_LIMIT + 250) +
              ") INSERT INTO messages (id, chat_jid, sender, content, timestamp, is_from_me) "
              "SELECT 'r' || i, '" +
              LANDLORD + "', '4917012345', 'flood', '2026-01-03 10:00:00', 0 FROM n");
  mcp::ReadRequest r = from(start_);
  // Marked as a stream carrying on from its own cursor: every read, the first included, is
  // expected never to be truncated.
  r.continuing = true;
  std::vector<std::string> got;
  // At most 100 reads, so a has_more that never clears ends the test instead of looping.
  for (int reads = 0; reads < 100; ++reads) {
    mcp::Batch b = batch(feed_.read(r));
    EXPECT_FALSE(b.truncated);
    for (const auto& id : ids(b)) got.push_back(id);
    r.cursor = b.cursor;
    if (!b.has_more) break;
  }
  // All 1250 rows arrive, each once and in insertion order r1 to r1250.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(feeds::REPLAY_LIMIT + 250));
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], "r" + std::to_string(i + 1));
}

// Large messages make smaller batches, each within the bound and ending at the cursor of its
// last event; a row too large for any answer is passed over and said to be.
TEST_F(MessageFeed, BatchesAreBoundedBySizeAndARowTooLargeForAnyAnswerIsPassedOver) {
  const std::size_t big = 3000;
  // Seven rows b1 to b7 of 3000 letters each, with a different letter per row, except b4 at 9000.
  for (int i = 1; i <= 7; ++i)
    store_.add_message("b" + std::to_string(i), LANDLORD, "4917012345",
                       std::string(i == 4 ? 3 * big : big, 'a' + i), "2026-01-03 10:00:00");
  mcp::ReadRequest r = from(start_);
  // Room for two ordinary rows with their overhead and 500 bytes more, but not three; b4 alone, at
  // 9000 plus overhead, is larger than the whole bound.
  r.max_bytes = 2 * (big + store::ARRIVAL_OVERHEAD_BYTES) + 500;
  std::vector<std::vector<std::string>> batches;
  bool truncated = false;
  for (int reads = 0; reads < 10; ++reads) {
    mcp::Batch b = batch(feed_.read(r));
    std::size_t bytes = 0;
    // Only the content bytes are summed, which is less than what the answer carries, so this
    // checks a lower bound of each batch's size.
    for (const auto& e : b.events) bytes += e.data["content"].get<std::string>().size();
    EXPECT_LE(bytes, r.max_bytes);
    // A batch that says more follows must end at its last event's cursor, so no row between it and
    // the next read is lost.
    if (b.has_more) {
      EXPECT_EQ(b.cursor, b.events.back().cursor);
    }
    truncated = truncated || b.truncated;
    batches.push_back(ids(b));
    r.cursor = b.cursor;
    if (!b.has_more) break;
  }
  // b4 is passed over between b3 and b5, and the read that passes it says truncated.
  EXPECT_EQ(batches,
            (std::vector<std::vector<std::string>>{{"b1", "b2"}, {"b3", "b5"}, {"b6", "b7"}}));
  EXPECT_TRUE(truncated);
}

// A cursor is bound to the store file it was read from: once the file is another store, a
// copy from before, or made anew, its positions hold other messages, and the cursor starts
// over at the present end instead of handing them out as news.
TEST(MessageCursor, AStoreReplacedRestoredOrRecreatedRestartsAtItsEndTruncated) {
  struct {
    const char* what;
    std::function<void(TempStore& store, const std::string& backup)> change;
    // Whether the store keeps its identity rows in store_meta; the third case deletes them before
    // any message is added, so both the old and the new file lack them.
    bool with_identity = true;
  } cases[] = {
      {"replaced by another store's file",
       [](TempStore& store, const std::string&) {
         // Another store with six rows, more than the three of this one, so the cursor's position
         // falls within the copied file's rows.
         TempStore other;
         other.add_chat(LANDLORD, "Landlord", std::nullopt);
         for (int i = 0; i < 6; ++i)
           other.add_message("o" + std::to_string(i), LANDLORD, "4917012345", "old news",
                             "2025-01-01 10:00:00");
         std::filesystem::copy_file(other.db_path(), store.db_path(),
                                    std::filesystem::copy_options::overwrite_existing);
       }},
      {"restored from a copy made before the cursor",
       [](TempStore& store, const std::string& backup) {
         // The copy was made after m1 only; six refilling rows then reach past the cursor's
         // position again.
         std::filesystem::copy_file(backup, store.db_path(),
                                    std::filesystem::copy_options::overwrite_existing);
         for (int i = 0; i < 6; ++i)
           store.add_message("n" + std::to_string(i), LANDLORD, "4917012345", "refilled",
                             "2026-01-04 10:00:00");
       }},
      {"made anew by a bridge that writes no identity, then refilled",
       [](TempStore& store, const std::string&) {
         // The store file is removed and replaced by a fresh one without identity, filled with six
         // rows.
         std::filesystem::remove(store.db_path());
         TempStore fresh;
         fresh.exec("DELETE FROM store_meta");
         fresh.add_chat(LANDLORD, "Landlord", std::nullopt);
         for (int i = 0; i < 6; ++i)
           fresh.add_message("f" + std::to_string(i), LANDLORD, "4917012345", "again",
                             "2026-01-04 10:00:00");
         std::filesystem::copy_file(fresh.db_path(), store.db_path());
       },
       false},
  };
  // For each case: m1, a backup, then m2 and m3; the cursor taken at the end after m3; then the
  // file is changed under the feed.
  for (const auto& c : cases) {
    TempStore store;
    if (!c.with_identity) store.exec("DELETE FROM store_meta");
    store.add_chat(LANDLORD, "Landlord", std::nullopt);
    store.add_message("m1", LANDLORD, "4917012345", "first", "2026-01-02 10:00:00");
    const std::string backup = store.dir() + "/backup.db";
    std::filesystem::copy_file(store.db_path(), backup);
    store.add_message("m2", LANDLORD, "4917012345", "second", "2026-01-02 10:01:00");
    store.add_message("m3", LANDLORD, "4917012345", "third", "2026-01-02 10:02:00");
    auto feed = feeds::message_received_feed(sys::real(), seams_for(store.dir()));
    // A cursor at the store's end after m3, taken before the file changes.
    const std::string cursor = batch(feed.read(from(std::nullopt))).cursor;
    c.change(store, backup);
    mcp::Batch b = batch(feed.read(from(cursor)));
    // The rows at and past the cursor's position are not handed out; the read restarts at the
    // present end, says truncated, and starts and ends at the same place.
    EXPECT_TRUE(b.events.empty()) << c.what;
    EXPECT_TRUE(b.truncated) << c.what;
    EXPECT_EQ(b.start_cursor, b.cursor) << c.what;
    // From there on, what arrives in the store now in place.
    store.exec("INSERT OR IGNORE INTO chats (jid) VALUES ('" + LANDLORD + "')");
    store.add_message("next", LANDLORD, "4917012345", "news", "2026-01-05 10:00:00");
    // Read from the restarted cursor, only the row added afterwards arrives, without truncation.
    mcp::Batch after = batch(feed.read(from(b.cursor)));
    EXPECT_EQ(ids(after), (std::vector<std::string>{"next"})) << c.what;
    EXPECT_FALSE(after.truncated) << c.what;
  }
}

TEST_F(MessageFeed, OnlyTheSendersTheListNamesReachEventsAndInAGroupTheSenderDecides) {
  store_.add_message("dm", LANDLORD, "4917012345", "rent", "2026-01-02 10:00:00");
  store_.add_message("grp-friend", GROUP, "4915550000", "friday?", "2026-01-02 10:01:00");
  store_.add_message("grp-landlord", GROUP, "4917012345@s.whatsapp.net", "me too",
                     "2026-01-02 10:02:00");
  // A row stored with no sender in the direct chat; under a list naming LANDLORD it is expected
  // through, so such a row is judged by its chat.
  store_.add_message("nosender", LANDLORD, std::nullopt, "stored bare", "2026-01-02 10:03:00");
  using List = std::optional<std::vector<std::string>>;
  // The same rows under five sender lists; an absent list admits everyone, while an empty list
  // admits no one.
  struct {
    List senders;
    std::vector<std::string> want;
  } cases[] = {
      {std::nullopt, {"dm", "grp-friend", "grp-landlord", "nosender"}},
      {List{{LANDLORD}}, {"dm", "grp-landlord", "nosender"}},
      {List{{"4915550000@s.whatsapp.net"}}, {"grp-friend"}},
      // Naming the group lets nobody through: a group is not a sender.
      {List{{GROUP}}, {}},
      {List{std::vector<std::string>{}}, {}},
  };
  for (const auto& c : cases) {
    feeds::FeedSeams seams = seams_for(store_.dir());
    seams.senders = c.senders;
    auto feed = feeds::message_received_feed(sys::real(), seams);
    mcp::Batch b = batch(feed.read(from(start_)));
    EXPECT_EQ(ids(b), c.want);
    // Rows withheld by the senders list do not make a batch truncated.
    EXPECT_FALSE(b.truncated) << "others' messages are not counted as skipped";
  }
}

TEST_F(MessageFeed, ACancelledReadStopsWithAnErrorAndTheIndexNarrowsAQuery) {
  store_.add_message("a", LANDLORD, "4917012345", "Rent RISES in May", "2026-01-02 10:00:00");
  mcp::ReadRequest r = from(start_, {{"query", "rises"}});
  // A cancellation check that answers true at once: the read gives an error instead of a batch.
  r.cancelled = [] { return true; };
  auto o = feed_.read(r);
  ASSERT_TRUE(std::holds_alternative<mcp::EventError>(o));
  // The same query without the index finds the same rows.
  r.cancelled = nullptr;
  EXPECT_EQ(ids(batch(feed_.read(r))), (std::vector<std::string>{"a"}));
  // Dropping the full-text table and its triggers: the same query, read again, still finds "a".
  store_.exec(
      "DROP TRIGGER messages_fts_insert; DROP TRIGGER messages_fts_delete;"
      "DROP TRIGGER messages_fts_update; DROP TABLE messages_fts");
  EXPECT_EQ(ids(batch(feed_.read(r))), (std::vector<std::string>{"a"}));
}

TEST_F(MessageFeed, TheChannelPushesEachGatedArrivalWithItsAttributesFromItsStart) {
  feeds::FeedSeams seams = seams_for(store_.dir());
  // The channel admits only the direct chat's JID and one other individual JID.
  seams.senders = std::vector<std::string>{LANDLORD, "4915550000@s.whatsapp.net"};
  auto channel = feeds::message_channel(sys::real(), seams);
  std::string position;
  // The first read with an empty position starts from now, so "old" is not pushed.
  EXPECT_TRUE(channel->read(position, [] { return false; }).messages.empty()) << "from now";
  // A chat row for the admitted JID gives its messages the sender_name "Maya", even in a group.
  store_.add_chat("4915550000@s.whatsapp.net", "Maya", std::nullopt);
  store_.add_message("g1", GROUP, "4915550000", "Friday, 7pm?", "2026-01-02 10:00:00+01:00");
  // Of these four rows, a stranger's and the person's own are not pushed; g1 and the media-only d1
  // are.
  store_.add_message("s1", GROUP, "4916660000", "a stranger's words", "2026-01-02 10:01:00");
  store_.add_message("mine", LANDLORD, "me", "my own", "2026-01-02 10:02:00", 1);
  store_.add_message("d1", LANDLORD, "4917012345", "", "2026-01-02 10:03:00", 0, "image");
  // A chat name of 1000 letters, expected cut to 256 in the pushed attributes.
  store_.exec("UPDATE chats SET name = '" + std::string(1000, 'n') + "' WHERE jid = '" + GROUP +
              "'");
  mcp::ChannelRead r = channel->read(position, [] { return false; });
  ASSERT_EQ(r.messages.size(), 2u);
  const mcp::ChannelMessage& g = r.messages[0];
  EXPECT_EQ(g.content, "Friday, 7pm?");
  std::map<std::string, std::string> meta(g.meta.begin(), g.meta.end());
  // A text message carries no media_type attribute; its time is rendered in the ISO form with the
  // stored offset.
  EXPECT_EQ(meta, (std::map<std::string, std::string>{{"chat_id", GROUP},
                                                      {"chat_name", std::string(256, 'n')},
                                                      {"sender", "4915550000"},
                                                      {"sender_name", "Maya"},
                                                      {"message_id", "g1"},
                                                      {"time", "2026-01-02T10:00:00+01:00"}}));
  // An empty body with media is pushed as "[image]", and a direct chat's sender_name is the chat's
  // name.
  EXPECT_EQ(r.messages[1].content, "[image]");
  std::map<std::string, std::string> dm(r.messages[1].meta.begin(), r.messages[1].meta.end());
  EXPECT_EQ(dm["sender_name"], "Landlord");
  EXPECT_EQ(dm["media_type"], "image");
  // Each attribute key uses only lowercase letters and underscores.
  for (const auto& m : r.messages)
    for (const auto& [k, v] : m.meta)
      EXPECT_EQ(k.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos) << k;
  // The position moved past what was pushed, so reading again gives nothing.
  EXPECT_TRUE(channel->read(position, [] { return false; }).messages.empty()) << "each once";
}

// Opening on a settled store reads nothing: what the first read after it finds is told by
// its time, so a message held back by the phone (dated before the opening) is not pushed;
// from then on positions are exact. On a store written in the last two seconds the opening
// reads the end, and the held-back message is pushed.
TEST_F(MessageFeed, TheChannelOpensWithoutReadingOnASettledStoreAndTakesWhatCameSinceByTime) {
  // The seams' clock stands at 2026-01-01T00:00:00Z.
  struct {
    const char* name;
    std::string token;
    std::vector<std::string> pushed;
  } cases[] = {
      {"settled", "settled-token", {"within", "after"}},
      {"unsettled", "", {"held", "within", "after"}},
  };
  for (const auto& c : cases) {
    TempStore store;
    store.add_chat(LANDLORD, "Landlord", std::nullopt);
    // Dated three seconds before the clock, older than the two-second window, so it is pushed in
    // neither case.
    store.add_message("before", LANDLORD, "4917012345", "x", "2025-12-31 23:59:57+00:00");
    auto channel = feeds::message_channel(sys::real(), seams_for(store.dir()));
    // The opening takes the token directly: settled reads nothing, unsettled reads the store's end
    // and so starts after "before".
    std::string position = channel->start(c.token);
    // With the clock at 00:00:00Z: "held" is two hours earlier, "within" one second earlier
    // (inside the two seconds), and "after" at 00:00:05Z. Settled keeps "within" and "after";
    // unsettled keeps all three.
    store.add_message("held", LANDLORD, "4917012345", "x", "2025-12-31 22:00:00+00:00");
    store.add_message("within", LANDLORD, "4917012345", "x", "2025-12-31 23:59:59+00:00");
    store.add_message("after", LANDLORD, "4917012345", "x", "2026-01-01 01:00:05+01:00");
    std::vector<std::string> got;
    for (const auto& m : channel->read(position, [] { return false; }).messages)
      got.push_back(std::find_if(m.meta.begin(), m.meta.end(), [](const auto& kv) {
                      return kv.first == "message_id";
                    })->second);
    EXPECT_EQ(got, c.pushed) << c.name;
    // Dated years earlier, yet pushed: after the first read, positions alone decide.
    store.add_message("later", LANDLORD, "4917012345", "x", "2020-01-01 00:00:00+00:00");
    const auto next = channel->read(position, [] { return false; }).messages;
    ASSERT_EQ(next.size(), 1u) << c.name << ": exact after the first read, whatever the time";
    EXPECT_EQ(next[0].content, "x");
  }
}

TEST_F(MessageFeed, MaxAgeSkipsWhatIsOlderAndSaysSo) {
  // The seams' clock stands at 2026-01-01T00:00:00Z.
  store_.add_message("stale", LANDLORD, "4917012345", "an hour ago", "2025-12-31 23:00:00+00:00");
  store_.add_message("new", LANDLORD, "4917012345", "half a minute ago",
                     "2026-01-01 00:59:30.000000+01:00");
  mcp::ReadRequest r = from(start_);
  // A minute of age keeps "new" and skips "stale", and the answer says so with truncated.
  r.max_age_ms = 60000;
  mcp::Batch b = batch(feed_.read(r));
  EXPECT_EQ(ids(b), (std::vector<std::string>{"new"}));
  EXPECT_TRUE(b.truncated);
  // Two hours (7200000 ms) cover both rows, so nothing is skipped.
  r.max_age_ms = 2 * 3600 * 1000;
  b = batch(feed_.read(r));
  EXPECT_EQ(ids(b), (std::vector<std::string>{"stale", "new"}));
  EXPECT_FALSE(b.truncated);
}

TEST_F(MessageFeed, ACursorNotHandedOutForThisFeedAndStoreIsRefused) {
  TempStore other;
  other.add_chat(LANDLORD, "Landlord", std::nullopt);
  auto other_feed = feeds::message_received_feed(sys::real(), seams_for(other.dir()));
  const std::string foreign = batch(other_feed.read(from(std::nullopt))).cursor;
  std::string altered = start_;
  // Changes the first character between '1' and '2', so the cursor no longer matches what the feed
  // handed out.
  altered[0] = altered[0] == '1' ? '2' : '1';
  auto link_feed = feeds::link_changed_feed(seams_for(store_.dir()));
  // A cursor from another store, an altered one, malformed strings, and start_ with a character
  // added or its front replaced: each read is expected to fail with the same error code.
  const std::vector<std::string> refused = {
      foreign, altered, "1", "1.", "", "garbage", start_ + "0", "-1." + start_.substr(2),
  };
  for (const auto& cursor : refused) {
    auto o = feed_.read(from(cursor));
    ASSERT_TRUE(std::holds_alternative<mcp::EventError>(o)) << cursor;
    EXPECT_EQ(std::get<mcp::EventError>(o).code, -32602) << cursor;
  }
  // A message cursor is not a link cursor either.
  auto o = link_feed.read(from(start_));
  ASSERT_TRUE(std::holds_alternative<mcp::EventError>(o));
}

TEST(StoreKey, IsKeptInTheStoreAndEachStoreHasItsOwn) {
  test_support::TempDir a, b;
  auto first = feeds::store_key(a.path());
  auto again = feeds::store_key(a.path());
  auto other = feeds::store_key(b.path());
  ASSERT_TRUE(first && again && other);
  // Asking twice in one directory gives the same key, which is kept there; another directory has
  // its own.
  EXPECT_EQ(first->bytes, again->bytes);
  EXPECT_NE(first->bytes, other->bytes);
  // Sealing is deterministic for one key, feed name and value; unsealing returns the value only
  // under the same key and the same feed name.
  EXPECT_EQ(feeds::seal(*first, "f", "7"), feeds::seal(*again, "f", "7"));
  EXPECT_EQ(feeds::unseal(*first, "f", feeds::seal(*first, "f", "7")), "7");
  EXPECT_EQ(feeds::unseal(*other, "f", feeds::seal(*first, "f", "7")), std::nullopt);
  EXPECT_EQ(feeds::unseal(*first, "g", feeds::seal(*first, "f", "7")), std::nullopt);
}

// Whatever lies where the key should be, reading it neither waits nor grows: a key file is
// a regular file of a key's size, and anything else is refused with what is wrong, and left
// as it is.
TEST(StoreKey, AnythingButAKeyFileInItsPlaceIsRefusedAtOnce) {
  // A key as the file holds it: 64 hexadecimal characters.
  const std::string key_hex(64, 'a');
  struct {
    const char* what;
    std::function<void(const std::string& path)> make;
    const char* says;
  } cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is not a regular file"},
      {"a link to /dev/zero",
       [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "is a symbolic link"},
      {"a link to a good key",
       [&](const std::string& p) {
         // A well-formed key behind a symbolic link is refused all the same: the link itself is
         // judged, not its target.
         std::ofstream(p + ".real") << key_hex << "\n";
         std::filesystem::create_symlink(p + ".real", p);
       },
       "is a symbolic link"},
      {"a large file", [](const std::string& p) { std::ofstream(p) << std::string(300000, 'a'); },
       "is 300000 bytes"},
      {"a key's size of something else",
       [](const std::string& p) { std::ofstream(p) << std::string(64, 'z') << "\n"; },
       "does not hold a key"},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); },
       "is not a regular file"},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    // Each case places something at the key file's path in a fresh directory before the key is
    // read.
    const std::string path = (dir.path() / feeds::KEY_FILE).string();
    c.make(path);
    auto key = feeds::store_key(dir.path());
    ASSERT_FALSE(key) << c.what;
    // The refusal names the path and what is wrong there.
    EXPECT_NE(key.error().find(path), std::string::npos) << key.error();
    EXPECT_NE(key.error().find(c.says), std::string::npos) << c.what << ": " << key.error();
    // symlink_status, so a link counts as present without following it: the refused thing is left
    // where it was.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path))) << c.what;
  }
  // One written by hand without its line break is still the key.
  test_support::TempDir dir;
  // The key without its line break still reads, and the bytes are the hex text as written.
  std::ofstream(dir.path() / feeds::KEY_FILE) << key_hex;
  auto key = feeds::store_key(dir.path());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->bytes, key_hex);
}

// Nanoseconds since the epoch of the file's last change; 0 when there is no file.
std::int64_t written_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Seconds times one billion plus the nanosecond part, the same unit store_change_token takes for
  // now.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Read at chosen moments after each write: within two seconds of it the token asks for a
// look (empty), after that it is set, and a row added in between changes it.
TEST(StoreChangeToken, AsksForALookRightAfterAWriteAndChangesWithARow) {
  // Nanoseconds per second, the unit of the times passed to store_change_token.
  constexpr std::int64_t SECOND = 1000000000;
  TempStore store;
  store.add_chat(LANDLORD, "Landlord", std::nullopt);
  const std::string db = store.db_path();
  // One second after the last write lies within the two-second window, so the token is empty.
  EXPECT_EQ(feeds::store_change_token(db, written_ns(db) + SECOND), "");
  // Ten seconds after, the token is set; reading it again unchanged gives the same token.
  const std::string before = feeds::store_change_token(db, written_ns(db) + 10 * SECOND);
  EXPECT_NE(before, "");
  EXPECT_EQ(feeds::store_change_token(db, written_ns(db) + 10 * SECOND), before)
      << "nothing written, nothing changed";
  store.add_message("m", LANDLORD, "4917012345", "hi", "2026-01-02 10:00:00");
  // The later of the store file's and its write-ahead log's change times, since a commit can touch
  // either one.
  const std::int64_t settled = std::max(written_ns(db), written_ns(db + "-wal")) + 10 * SECOND;
  // One second after that later write, still inside the window, so empty.
  EXPECT_EQ(feeds::store_change_token(db, settled - 9 * SECOND), "");
  const std::string after = feeds::store_change_token(db, settled);
  EXPECT_NE(after, "");
  // After the row, the settled token differs from the one before it.
  EXPECT_NE(after, before);
}

// State shared by the fixture and its seams: the status the bridge reports, how often the full
// status was asked, and the clock.
struct ScriptedLink {
  feeds::LinkStatus now;
  int full_reads = 0;
  std::int64_t clock_ms = 1767225600000;  // 2026-01-01T00:00:00Z
};

class LinkFeed : public ::testing::Test {
 protected:
  // The probe returns the scripted status with its advice empty; the full status counts each call;
  // both and the clock read the shared state.
  LinkFeed() : link_(std::make_shared<ScriptedLink>()) {
    link_->now = {true, true, true, "WhatsApp is linked and ready."};
    feeds::FeedSeams seams = seams_for(dir_.path());
    // The lambdas hold their own shared pointer, so the state they read lives as long as the feed.
    auto link = link_;
    seams.link_probe = [link] {
      return feeds::LinkStatus{link->now.reachable, link->now.connected, link->now.logged_in, ""};
    };
    seams.link_status = [link] {
      ++link->full_reads;
      return link->now;
    };
    seams.now_ms = [link] { return link->clock_ms; };
    feed_ = feeds::link_changed_feed(seams);
  }
  // Reachable stays true, connected and logged_in both follow linked, and the clock moves 5000 ms
  // so each change has its own time.
  void set(bool linked, const std::string& advice) {
    link_->now = {true, linked, linked, advice};
    link_->clock_ms += 5000;
  }
  test_support::TempDir dir_;
  std::shared_ptr<ScriptedLink> link_;
  mcp::EventFeed feed_;
};

TEST_F(LinkFeed, ReportsEachChangeOnceWithTheStatusAndItsAdvice) {
  // The first read from no cursor asks the full status once.
  const std::string linked = batch(feed_.read(from(std::nullopt))).cursor;
  mcp::Batch same = batch(feed_.read(from(linked)));
  EXPECT_TRUE(same.events.empty());
  // No change: the same cursor comes back, and the full status is not asked again.
  EXPECT_EQ(same.cursor, linked);
  EXPECT_EQ(link_->full_reads, 1) << "the advice is asked at the first look and at changes";

  set(false, "WhatsApp needs re-pairing");
  // The change gives one event and asks the full status a second time.
  mcp::Batch went = batch(feed_.read(from(linked)));
  ASSERT_EQ(went.events.size(), 1u);
  EXPECT_EQ(link_->full_reads, 2);
  EXPECT_EQ(
      went.events[0].data.dump(),
      R"({"reachable":true,"connected":false,"logged_in":false,"advice":"WhatsApp needs re-pairing"})");
  // The clock was moved 5000 ms past 00:00:00Z by set, so the event's time is 00:00:05.000Z.
  EXPECT_EQ(went.events[0].timestamp, "2026-01-01T00:00:05.000Z");
  EXPECT_EQ(went.cursor, went.events[0].cursor);
  EXPECT_TRUE(batch(feed_.read(from(went.cursor))).events.empty());

  // Read later, again from the same cursor (a client that lost the answer): the same event.
  link_->clock_ms += 1000;
  mcp::Batch again = batch(feed_.read(from(linked)));
  ASSERT_EQ(again.events.size(), 1u);
  EXPECT_EQ(again.events[0].event_id, went.events[0].event_id);
  EXPECT_EQ(again.events[0].timestamp, went.events[0].timestamp);

  set(true, "WhatsApp is linked and ready.");
  // The flip back to linked is a new event with its own id.
  mcp::Batch back = batch(feed_.read(from(went.cursor)));
  ASSERT_EQ(back.events.size(), 1u);
  EXPECT_EQ(back.events[0].data["logged_in"], true);
  EXPECT_NE(back.events[0].event_id, went.events[0].event_id);
}

TEST_F(LinkFeed, EveryReaderSeesOneChangeUnderOneIdAndAnOldCursorGetsBothFlips) {
  const std::string early = batch(feed_.read(from(std::nullopt))).cursor;
  link_->clock_ms += 1000;
  // A second subscriber from a later moment, in the same state.
  const std::string later = batch(feed_.read(from(std::nullopt))).cursor;
  set(false, "WhatsApp needs re-pairing");
  mcp::Batch a = batch(feed_.read(from(early)));
  mcp::Batch b = batch(feed_.read(from(later)));
  ASSERT_EQ(a.events.size(), 1u);
  ASSERT_EQ(b.events.size(), 1u);
  // Both subscribers see the one change under the same id.
  EXPECT_EQ(a.events[0].event_id, b.events[0].event_id);
  set(true, "WhatsApp is linked and ready.");
  // Away through a flip and back: both changes, oldest first.
  mcp::Batch both = batch(feed_.read(from(early)));
  ASSERT_EQ(both.events.size(), 2u);
  EXPECT_EQ(both.events[0].event_id, a.events[0].event_id);
  EXPECT_EQ(both.events[1].data["logged_in"], true);
}

TEST_F(LinkFeed, AForgedCursorIsRefused) {
  // A cursor written by hand, not handed out by the feed, is refused with the same code as a
  // forged message cursor.
  auto o = feed_.read(from("linked~5.00000000000000000000000000000000"));
  ASSERT_TRUE(std::holds_alternative<mcp::EventError>(o));
  EXPECT_EQ(std::get<mcp::EventError>(o).code, -32602);
}

TEST(EventTypes, ThePayloadSchemaIsTheMessageRecordInItsOrder) {
  const json schema = feeds::message_received_type().payload_schema;
  std::vector<std::string> fields;
  // The keys in the schema's order, which must match the order of the message payload.
  for (const auto& [k, v] : schema["properties"].items()) fields.push_back(k);
  EXPECT_EQ(fields, (std::vector<std::string>{"timestamp", "sender", "content", "is_from_me",
                                              "chat_jid", "id", "chat_name", "media_type"}));
  // Every payload field is required.
  EXPECT_EQ(schema["required"].size(), fields.size());
  const json input = feeds::message_received_type().input_schema;
  // Three read arguments, and any other is refused.
  EXPECT_EQ(input["properties"].size(), 3u);
  EXPECT_EQ(input["additionalProperties"], false);
}

}  // namespace
