// The sources of the events on real stores in temporary directories: rows added after a
// cursor, the filters, the person's own and imported rows left out, the replay bound,
// cursors of another store or forged refused; and the link's changes over a scripted status.
#include "events/feeds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "events/types.h"
#include "testing/temp_dir.h"
#include "testing/test_store.h"

namespace {

using mcp::json;
using test_support::TempStore;

const std::string LANDLORD = "4917012345@s.whatsapp.net";
const std::string GROUP = "123-456@g.us";

events::FeedSeams seams_for(const std::string& store_dir) {
  events::FeedSeams seams;
  auto key = events::store_key(store_dir);
  EXPECT_TRUE(key) << key.error();
  seams.key = [key]() -> sys::Expected<events::CursorKey> { return *key; };
  seams.now_ms = [] { return std::int64_t{1767225600000}; };
  return seams;
}

mcp::Batch batch(const mcp::ReadOutcome& o) {
  if (auto* e = std::get_if<mcp::EventError>(&o)) {
    ADD_FAILURE() << "read failed: " << e->message;
    return {};
  }
  return std::get<mcp::Batch>(o);
}

mcp::ReadRequest from(const std::optional<std::string>& cursor, json args = json::object(),
                      std::size_t max = mcp::MAX_EVENTS_PER_ANSWER) {
  mcp::ReadRequest r;
  r.arguments = std::move(args);
  r.cursor = cursor;
  r.max_events = max;
  return r;
}

std::vector<std::string> ids(const mcp::Batch& b) {
  std::vector<std::string> out;
  for (const auto& e : b.events) out.push_back(e.data["id"].get<std::string>());
  return out;
}

class MessageFeed : public ::testing::Test {
 protected:
  MessageFeed() {
    store_.add_chat(LANDLORD, "Landlord", "2026-01-01 09:00:00");
    store_.add_chat(GROUP, "Climbing", "2026-01-01 09:00:00");
    store_.add_message("old", LANDLORD, "4917012345", "before we looked",
                       "2026-01-01 09:00:00.000000+01:00");
    feed_ = events::message_received_feed(sys::real(), seams_for(store_.dir()));
    start_ = batch(feed_.read(from(std::nullopt))).cursor;
  }
  TempStore store_;
  mcp::EventFeed feed_;
  std::string start_;
};

// Reading from start_ finds nothing at first, because the fixture's first read returned the cursor
// at the present end. The two rows added afterwards then come back in rowid order.
TEST_F(MessageFeed, StartsFromNowThenReportsWhatArrivedOldestFirstAsTheToolsRenderIt) {
  // No row has been added past the head that the fixture's first read sealed.
  EXPECT_TRUE(batch(feed_.read(from(start_))).events.empty());
  store_.add_message("m1", LANDLORD, "4917012345", "The rent is due",
                     "2026-01-02 10:00:00.000000+01:00");
  store_.add_message("m2", GROUP, "4915550000", "Who climbs on Friday?",
                     "2026-01-02 10:01:00.000000+01:00", 0, "image");
  mcp::Batch b = batch(feed_.read(from(start_)));
  ASSERT_EQ(ids(b), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_FALSE(b.truncated);
  EXPECT_FALSE(b.has_more);
  // The stored "10:00:00.000000+01:00" comes back with its zero microseconds dropped and its
  // offset kept.
  EXPECT_EQ(b.events[0].timestamp, "2026-01-02T10:00:00+01:00");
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
  // The event ID is a digest of the chat JID and the message ID only. A row read again from
  // another cursor therefore keeps its ID.
  EXPECT_EQ(rest.events[0].event_id, b.events[1].event_id);
  EXPECT_NE(b.events[0].event_id, b.events[1].event_id);
}

// The store's filters are expected to drop three kinds of row: one with is_from_me set, one whose
// ID starts "imp-", and one in a chat listed in imported_chats.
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

TEST_F(MessageFeed, FiltersHoldAsInListMessages) {
  store_.add_message("a", LANDLORD, "4917012345", "Rent RISES in May", "2026-01-02 10:00:00");
  store_.add_message("b", GROUP, "4917012345", "rent? no, climbing", "2026-01-02 10:01:00");
  store_.add_message("c", GROUP, "4915550000", "Friday!", "2026-01-02 10:02:00");
  // Each case pairs arguments with the IDs they must yield from start_, oldest first. Combined
  // filters must all hold, "rises" matching "RISES" shows case is ignored, and an empty chat_jid
  // narrows nothing.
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
  // Every case reads from the same start_, so no case moves the position seen by the next.
  for (const auto& c : cases)
    EXPECT_EQ(ids(batch(feed_.read(from(start_, c.args)))), c.want) << c.args.dump();
}

// A read whose filter matches nothing must still move its cursor. Otherwise the same unmatched
// rows would be scanned on every poll.
TEST_F(MessageFeed, AFilteredCursorStillMovesPastWhatDidNotMatch) {
  store_.add_message("a", GROUP, "4915550000", "noise", "2026-01-02 10:00:00");
  mcp::Batch b = batch(feed_.read(from(start_, {{"chat_jid", LANDLORD}})));
  EXPECT_TRUE(b.events.empty());
  // has_more is false, so the cursor is the head after row "a", not the one handed in.
  EXPECT_NE(b.cursor, start_);
  store_.add_message("b", LANDLORD, "4917012345", "signal", "2026-01-02 10:01:00");
  EXPECT_EQ(ids(batch(feed_.read(from(b.cursor, {{"chat_jid", LANDLORD}})))),
            (std::vector<std::string>{"b"}));
}

TEST_F(MessageFeed, BatchesAreBoundedAndAReplayPastItsBoundIsTruncated) {
  // One statement inserts rows "r1" to "r<REPLAY_LIMIT+5>" into the landlord chat. These are
  // REPLAY_LIMIT+5 rows after start_.
  store_.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
              std::to_string(events::REPLAY_LIMIT + 5) +
              ") INSERT INTO messages (id, chat_jid, sender, content, timestamp, is_from_me) "
              "SELECT 'r' || i, '" +
              LANDLORD + "', '4917012345', 'flood', '2026-01-03 10:00:00', 0 FROM n");
  // Replay keeps only the newest REPLAY_LIMIT rows, so delivery starts after "r5" with truncated
  // set. A cap of 10 yields "r6" to "r15" and sets has_more.
  mcp::Batch b = batch(feed_.read(from(start_, json::object(), 10)));
  EXPECT_TRUE(b.truncated);
  EXPECT_TRUE(b.has_more);
  ASSERT_EQ(b.events.size(), 10u);
  // The oldest five are skipped: the replay holds the newest REPLAY_LIMIT.
  EXPECT_EQ(b.events.front().data["id"], "r6");
  // Delivery starts past the skipped five.
  EXPECT_TRUE(batch(feed_.read(from(b.start_cursor, json::object(), 1))).events[0].data["id"] ==
              "r6");
  // With has_more, the cursor is the last row read, "r15", which is also the last event's
  // position.
  EXPECT_EQ(b.cursor, b.events.back().cursor);
  // After "r15", REPLAY_LIMIT−10 rows remain, which is within the bound. So this read is not
  // truncated and resumes at "r16".
  mcp::Batch next = batch(feed_.read(from(b.cursor, json::object(), 10)));
  EXPECT_FALSE(next.truncated);
  EXPECT_EQ(next.events.front().data["id"], "r16");
}

// The fixed clock from seams_for sets the floor to now_ms minus max_age_ms. Any row whose epoch_ms
// falls below that floor is dropped and marks the batch truncated.
TEST_F(MessageFeed, MaxAgeSkipsWhatIsOlderAndSaysSo) {
  // The seams' clock stands at 2026-01-01T00:00:00Z.
  store_.add_message("stale", LANDLORD, "4917012345", "an hour ago", "2025-12-31 23:00:00+00:00");
  // With its +01:00 offset removed, this row is thirty seconds before the seams' clock.
  store_.add_message("new", LANDLORD, "4917012345", "half a minute ago",
                     "2026-01-01 00:59:30.000000+01:00");
  mcp::ReadRequest r = from(start_);
  // A 60000 ms window keeps the thirty-second-old row and drops the hour-old one.
  r.max_age_ms = 60000;
  mcp::Batch b = batch(feed_.read(r));
  EXPECT_EQ(ids(b), (std::vector<std::string>{"new"}));
  EXPECT_TRUE(b.truncated);
  // A two-hour window puts the floor an hour before "stale", so both rows pass.
  r.max_age_ms = 2 * 3600 * 1000;
  b = batch(feed_.read(r));
  EXPECT_EQ(ids(b), (std::vector<std::string>{"stale", "new"}));
  EXPECT_FALSE(b.truncated);
}

TEST_F(MessageFeed, ACursorNotHandedOutForThisFeedAndStoreIsRefused) {
  TempStore other;
  other.add_chat(LANDLORD, "Landlord", std::nullopt);
  auto other_feed = events::message_received_feed(sys::real(), seams_for(other.dir()));
  // This cursor is sealed with the other directory's own key, so its seal cannot match under this
  // store's key.
  const std::string foreign = batch(other_feed.read(from(std::nullopt))).cursor;
  std::string altered = start_;
  // Flipping the first rowid digit changes the payload, so its seal no longer matches.
  altered[0] = altered[0] == '1' ? '2' : '1';
  auto link_feed = events::link_changed_feed(seams_for(store_.dir()));
  // Each entry either lacks a '.', carries a seal of the wrong length, or carries a seal that
  // differs from the one this key computes for its payload.
  const std::vector<std::string> refused = {
      foreign, altered, "1", "1.", "", "garbage", start_ + "0", "-1." + start_.substr(2),
  };
  for (const auto& cursor : refused) {
    auto o = feed_.read(from(cursor));
    ASSERT_TRUE(std::holds_alternative<mcp::EventError>(o)) << cursor;
    // This must be the same error code invalid_cursor gives, not a store failure.
    EXPECT_EQ(std::get<mcp::EventError>(o).code, -32602) << cursor;
  }
  // A message cursor is not a link cursor either.
  auto o = link_feed.read(from(start_));
  ASSERT_TRUE(std::holds_alternative<mcp::EventError>(o));
}

TEST(StoreKey, IsKeptInTheStoreAndEachStoreHasItsOwn) {
  test_support::TempDir a, b;
  auto first = events::store_key(a.path());
  // The second call reads back the events.key file the first one wrote.
  auto again = events::store_key(a.path());
  auto other = events::store_key(b.path());
  ASSERT_TRUE(first && again && other);
  EXPECT_EQ(first->bytes, again->bytes);
  EXPECT_NE(first->bytes, other->bytes);
  // A seal depends only on the key, the feed name and the payload, so equal keys give equal seals.
  EXPECT_EQ(events::seal(*first, "f", "7"), events::seal(*again, "f", "7"));
  EXPECT_EQ(events::unseal(*first, "f", events::seal(*first, "f", "7")), "7");
  EXPECT_EQ(events::unseal(*other, "f", events::seal(*first, "f", "7")), std::nullopt);
  // The feed name is part of the HMAC input, so a seal made for "f" does not open under "g".
  EXPECT_EQ(events::unseal(*first, "g", events::seal(*first, "f", "7")), std::nullopt);
}

TEST(StoreKey, HmacMatchesTheStandardVectors) {
  // RFC 4231, test cases 1 and 2.
  auto hex = [](const std::string& bytes) {
    std::string out;
    char buf[3];
    for (unsigned char c : bytes) {
      std::snprintf(buf, sizeof buf, "%02x", c);
      out += buf;
    }
    return out;
  };
  EXPECT_EQ(hex(events::hmac_sha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(events::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Nanoseconds since the epoch of the file's last change; 0 when there is no file.
std::int64_t written_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // This is the same nanosecond arithmetic stat_part uses, so the test's times are on the token's
  // scale.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Read at chosen moments after each write: within two seconds of it the token asks for a
// look (empty), after that it is set, and a row added in between changes it.
TEST(StoreChangeToken, AsksForALookRightAfterAWriteAndChangesWithARow) {
  constexpr std::int64_t SECOND = 1000000000;
  TempStore store;
  store.add_chat(LANDLORD, "Landlord", std::nullopt);
  const std::string db = store.db_path();
  // One second after the database file's write is inside the settle window stat_part checks, so
  // the token is empty.
  EXPECT_EQ(events::store_change_token(db, written_ns(db) + SECOND), "");
  // Ten seconds on, the token is the inode, size and mtime of the database, joined with those of
  // its WAL file or "-" when there is none.
  const std::string before = events::store_change_token(db, written_ns(db) + 10 * SECOND);
  EXPECT_NE(before, "");
  EXPECT_EQ(events::store_change_token(db, written_ns(db) + 10 * SECOND), before)
      << "nothing written, nothing changed";
  store.add_message("m", LANDLORD, "4917012345", "hi", "2026-01-02 10:00:00");
  // A row may be written to the WAL file rather than the database. So "settled" counts from the
  // later of the two files' writes.
  const std::int64_t settled = std::max(written_ns(db), written_ns(db + "-wal")) + 10 * SECOND;
  // One second after that later write is still unsettled.
  EXPECT_EQ(events::store_change_token(db, settled - 9 * SECOND), "");
  const std::string after = events::store_change_token(db, settled);
  EXPECT_NE(after, "");
  EXPECT_NE(after, before);
}

// These fields are state shared with the seams' lambdas through a shared_ptr. now is the status
// the scripted link reports, full_reads counts calls to link_status, and clock_ms is what now_ms
// returns.
struct ScriptedLink {
  events::LinkStatus now;
  int full_reads = 0;
  std::int64_t clock_ms = 1767225600000;  // 2026-01-01T00:00:00Z
};

class LinkFeed : public ::testing::Test {
 protected:
  LinkFeed() : link_(std::make_shared<ScriptedLink>()) {
    link_->now = {true, true, true, "WhatsApp is linked and ready."};
    events::FeedSeams seams = seams_for(dir_.path());
    auto link = link_;
    // The probe returns the status without its advice and is not counted. Only link_status is
    // counted, which lets the tests check that the advice is asked only on a change.
    seams.link_probe = [link] {
      return events::LinkStatus{link->now.reachable, link->now.connected, link->now.logged_in, ""};
    };
    seams.link_status = [link] {
      ++link->full_reads;
      return link->now;
    };
    seams.now_ms = [link] { return link->clock_ms; };
    feed_ = events::link_changed_feed(seams);
  }
  // Connected and logged_in move together. The clock advances five seconds so each change is
  // logged at its own later since_ms.
  void set(bool linked, const std::string& advice) {
    link_->now = {true, linked, linked, advice};
    link_->clock_ms += 5000;
  }
  test_support::TempDir dir_;
  std::shared_ptr<ScriptedLink> link_;
  mcp::EventFeed feed_;
};

TEST_F(LinkFeed, ReportsEachChangeOnceWithTheStatusAndItsAdvice) {
  // On the first look the log is empty, so observe asks the full status once and logs "linked" at
  // the start time. A read without a cursor returns that entry's sealed head.
  const std::string linked = batch(feed_.read(from(std::nullopt))).cursor;
  // The probe still says linked, so nothing is logged. No entry is newer than the cursor, so the
  // cursor is handed back unchanged.
  mcp::Batch same = batch(feed_.read(from(linked)));
  EXPECT_TRUE(same.events.empty());
  EXPECT_EQ(same.cursor, linked);
  EXPECT_EQ(link_->full_reads, 1) << "the advice is asked at the first look and at changes";

  set(false, "WhatsApp needs re-pairing");
  // The probe now reports logged_in false, which differs from the last entry. observe therefore
  // asks the full status and logs it five seconds later.
  mcp::Batch went = batch(feed_.read(from(linked)));
  ASSERT_EQ(went.events.size(), 1u);
  EXPECT_EQ(link_->full_reads, 2);
  EXPECT_EQ(
      went.events[0].data.dump(),
      R"({"reachable":true,"connected":false,"logged_in":false,"advice":"WhatsApp needs re-pairing"})");
  EXPECT_EQ(went.events[0].timestamp, "2026-01-01T00:00:05.000Z");
  // A batch with events gets the head as its cursor. Here that head is this change's own entry.
  EXPECT_EQ(went.cursor, went.events[0].cursor);
  EXPECT_TRUE(batch(feed_.read(from(went.cursor))).events.empty());

  // Read later, again from the same cursor (a client that lost the answer): the same event.
  link_->clock_ms += 1000;
  // The log is unchanged, and the ID and timestamp derive from the entry's payload and since_ms. A
  // later read from the same cursor therefore rebuilds the identical event.
  mcp::Batch again = batch(feed_.read(from(linked)));
  ASSERT_EQ(again.events.size(), 1u);
  EXPECT_EQ(again.events[0].event_id, went.events[0].event_id);
  EXPECT_EQ(again.events[0].timestamp, went.events[0].timestamp);

  set(true, "WhatsApp is linked and ready.");
  mcp::Batch back = batch(feed_.read(from(went.cursor)));
  ASSERT_EQ(back.events.size(), 1u);
  EXPECT_EQ(back.events[0].data["logged_in"], true);
  // The relink is a new entry with its own state and since_ms, so its payload digest differs.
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
  // Both readers take the change from the one shared log entry, so its ID is the same for each.
  EXPECT_EQ(a.events[0].event_id, b.events[0].event_id);
  set(true, "WhatsApp is linked and ready.");
  // Away through a flip and back: both changes, oldest first.
  mcp::Batch both = batch(feed_.read(from(early)));
  ASSERT_EQ(both.events.size(), 2u);
  EXPECT_EQ(both.events[0].event_id, a.events[0].event_id);
  EXPECT_EQ(both.events[1].data["logged_in"], true);
}

TEST_F(LinkFeed, AForgedCursorIsRefused) {
  // The payload has the right shape, but its 32 digits are not the seal this store's key gives it.
  auto o = feed_.read(from("linked~5.00000000000000000000000000000000"));
  ASSERT_TRUE(std::holds_alternative<mcp::EventError>(o));
  EXPECT_EQ(std::get<mcp::EventError>(o).code, -32602);
}

TEST(EventTypes, ThePayloadSchemaIsTheMessageRecordInItsOrder) {
  const json schema = events::message_received_type().payload_schema;
  std::vector<std::string> fields;
  // The expected order is not alphabetical, so the properties object must keep the order its
  // fields were added in.
  for (const auto& [k, v] : schema["properties"].items()) fields.push_back(k);
  EXPECT_EQ(fields, (std::vector<std::string>{"timestamp", "sender", "content", "is_from_me",
                                              "chat_jid", "id", "chat_name", "media_type"}));
  // Every payload field is listed as required.
  EXPECT_EQ(schema["required"].size(), fields.size());
  const json input = events::message_received_type().input_schema;
  EXPECT_EQ(input["properties"].size(), 3u);
  EXPECT_EQ(input["additionalProperties"], false);
}

}  // namespace
