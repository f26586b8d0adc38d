#include "store/messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "store/datetime.h"
#include "store/search.h"
#include "testing/error_of.h"
#include "testing/recorder.h"
#include "testing/test_store.h"

namespace store {
namespace {

using test_support::error_of;
using test_support::Opt;
using test_support::Recorder;
using test_support::TempStore;

const std::string ALICE = "4915123456789@s.whatsapp.net";
const std::string BOB = "447700900123@s.whatsapp.net";
const std::string FAMILY = "120363000000000001@g.us";
const std::string STRANGER = "999@s.whatsapp.net";  // has messages but no chat row

std::string line(const std::string& ts, const std::string& chat, const std::string& from,
                 const std::string& content) {
  return "[" + ts + "] Chat: " + chat + " From: " + from + ": " + content + "\n";
}

// Alice's chat: a1..a6 one minute apart; Bob's: b1, b2; the family group: g1 (an image from
// Alice), g2 (from Bob); a newer message in a chat that has no row.
class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.add_chat(ALICE, "Alice", "2024-05-01 10:05:00");
    store.add_chat(BOB, "Bob", "2024-05-02 09:00:00");
    store.add_chat(FAMILY, "Family", "2024-05-03 18:00:00");
    store.add_message("a1", ALICE, ALICE, "hello there", "2024-05-01 10:00:00");
    store.add_message("a2", ALICE, "me", "Hi Alice!", "2024-05-01 10:01:00", 1);
    store.add_message("a3", ALICE, ALICE, "Dinner on Friday?", "2024-05-01 10:02:00");
    store.add_message("a4", ALICE, "me", "Sure", "2024-05-01 10:03:00", 1);
    store.add_message("a5", ALICE, ALICE, "Great", "2024-05-01 10:04:00");
    store.add_message("a6", ALICE, "me", "See you", "2024-05-01 10:05:00", 1);
    store.add_message("b1", BOB, BOB, "Meeting at 9", "2024-05-02 08:00:00");
    store.add_message("b2", BOB, "me", "On my way", "2024-05-02 09:00:00", 1);
    store.add_message("g1", FAMILY, ALICE, "Photo from the trip", "2024-05-03 17:00:00", 0,
                      "image");
    store.add_message("g2", FAMILY, BOB, "Nice!", "2024-05-03 18:00:00");
    store.add_message("o1", STRANGER, STRANGER, "never shown", "2024-05-09 12:00:00");
  }

  ListMessagesArgs no_context() {
    ListMessagesArgs a;
    a.include_context = false;
    return a;
  }

  TempStore store;
  Recorder rec;
  const std::string a1 = line("2024-05-01 10:00:00", "Alice", "Alice", "hello there");
  const std::string a2 = line("2024-05-01 10:01:00", "Alice", "Me", "Hi Alice!");
  const std::string a3 = line("2024-05-01 10:02:00", "Alice", "Alice", "Dinner on Friday?");
  const std::string a4 = line("2024-05-01 10:03:00", "Alice", "Me", "Sure");
  const std::string a5 = line("2024-05-01 10:04:00", "Alice", "Alice", "Great");
  const std::string a6 = line("2024-05-01 10:05:00", "Alice", "Me", "See you");
  const std::string b1 = line("2024-05-02 08:00:00", "Bob", "Bob", "Meeting at 9");
  const std::string b2 = line("2024-05-02 09:00:00", "Bob", "Me", "On my way");
  const std::string g1 =
      line("2024-05-03 17:00:00", "Family", "Alice",
           "[image - Message ID: g1 - Chat JID: " + FAMILY + "] Photo from the trip");
  const std::string g2 = line("2024-05-03 18:00:00", "Family", "Bob", "Nice!");
};

TEST_F(MessagesTest, NoFiltersNewestFirstWithoutOrphans) {
  EXPECT_EQ(list_messages(rec.sys(), no_context()),
            g2 + g1 + b2 + b1 + a6 + a5 + a4 + a3 + a2 + a1);
  EXPECT_TRUE(rec.logs.empty());
}

TEST_F(MessagesTest, NoFiltersWithDefaultContext) {
  // Each hit with one neighbour of its own chat on each side.
  EXPECT_EQ(list_messages(rec.sys(), ListMessagesArgs{}),
            g1 + g2 +           // g2
                g1 + g2 +       // g1
                b1 + b2 +       // b2
                b1 + b2 +       // b1
                a5 + a6 +       // a6
                a4 + a5 + a6 +  // a5
                a3 + a4 + a5 +  // a4
                a2 + a3 + a4 +  // a3
                a1 + a2 + a3 +  // a2
                a1 + a2);       // a1
}

TEST_F(MessagesTest, LimitAndPage) {
  ListMessagesArgs a = no_context();
  a.limit = 3;
  EXPECT_EQ(list_messages(rec.sys(), a), g2 + g1 + b2);
  a.page = 1;
  EXPECT_EQ(list_messages(rec.sys(), a), b1 + a6 + a5);
  a.page = 10;
  EXPECT_EQ(list_messages(rec.sys(), a), "No messages to display.");
  a.limit = -1;  // the engine's rule: no limit
  a.page = 0;
  EXPECT_EQ(list_messages(rec.sys(), a), g2 + g1 + b2 + b1 + a6 + a5 + a4 + a3 + a2 + a1);
}

TEST_F(MessagesTest, AfterAsBareDateBindsMidnight) {
  ListMessagesArgs a = no_context();
  a.after = "2024-05-02";
  EXPECT_EQ(list_messages(rec.sys(), a), g2 + g1 + b2 + b1);
  a.after = "2024-05-02T08:00:00";  // strictly later
  EXPECT_EQ(list_messages(rec.sys(), a), g2 + g1 + b2);
}

TEST_F(MessagesTest, BeforeAndAfterTogether) {
  ListMessagesArgs a = no_context();
  a.after = "2024-05-01 10:01:00";
  a.before = "2024-05-01T10:04:00";
  EXPECT_EQ(list_messages(rec.sys(), a), a4 + a3);
}

TEST_F(MessagesTest, EmptyFiltersAreIgnored) {
  ListMessagesArgs a = no_context();
  a.after = "";
  a.before = "";
  a.query = "";
  a.chat_jid = "";
  a.sender_phone_number = "";
  a.limit = 2;
  EXPECT_EQ(list_messages(rec.sys(), a), g2 + g1);
}

TEST_F(MessagesTest, InvalidDatesFailWithTheirMessage) {
  ListMessagesArgs a = no_context();
  a.after = "yesterday";
  EXPECT_EQ(error_of<std::runtime_error>([&] { list_messages(rec.sys(), a); }),
            "Invalid date format for 'after': yesterday. Please use ISO-8601 format.");
  a.after.reset();
  a.before = "2024-13-01";
  EXPECT_EQ(error_of<std::runtime_error>([&] { list_messages(rec.sys(), a); }),
            "Invalid date format for 'before': 2024-13-01. Please use ISO-8601 format.");
  EXPECT_TRUE(rec.logs.empty());
}

TEST_F(MessagesTest, QueryIgnoresAsciiCaseOnly) {
  ListMessagesArgs a = no_context();
  a.query = "HeLLo";
  EXPECT_EQ(list_messages(rec.sys(), a), a1);
  store.add_message("u1", BOB, BOB, "\xC3\xA4rger im B\xC3\xBCro", "2024-05-02 08:30:00");
  a.query = "\xC3\x84rger";  // capital A with diaeresis
  EXPECT_EQ(list_messages(rec.sys(), a), "No messages to display.");
  a.query = "\xC3\xA4rger";
  EXPECT_EQ(list_messages(rec.sys(), a),
            line("2024-05-02 08:30:00", "Bob", "Bob", "\xC3\xA4rger im B\xC3\xBCro"));
}

TEST_F(MessagesTest, QueryWildcardsAreLikeWildcards) {
  ListMessagesArgs a = no_context();
  a.query = "din%fri";
  EXPECT_EQ(list_messages(rec.sys(), a), a3);
  a.query = "S_re";
  EXPECT_EQ(list_messages(rec.sys(), a), a4);
  a.query = "'; DROP TABLE messages; --";
  EXPECT_EQ(list_messages(rec.sys(), a), "No messages to display.");
  a.query.reset();
  a.limit = 1;
  EXPECT_EQ(list_messages(rec.sys(), a), g2);
}

TEST_F(MessagesTest, SenderAndChatFilters) {
  ListMessagesArgs a = no_context();
  a.sender_phone_number = ALICE;
  EXPECT_EQ(list_messages(rec.sys(), a), g1 + a5 + a3 + a1);
  a.chat_jid = ALICE;
  EXPECT_EQ(list_messages(rec.sys(), a), a5 + a3 + a1);
  a.sender_phone_number = "4915123456789";  // exact match only
  EXPECT_EQ(list_messages(rec.sys(), a), "No messages to display.");
}

TEST_F(MessagesTest, OverlappingNeighbourhoodsRepeatMessages) {
  ListMessagesArgs a;
  a.sender_phone_number = ALICE;
  a.chat_jid = ALICE;
  // Hits a5, a3, a1: a4 lies between a5 and a3, a2 between a3 and a1.
  EXPECT_EQ(list_messages(rec.sys(), a), a4 + a5 + a6 + a2 + a3 + a4 + a1 + a2);
  // Hits a6 and a5 follow each other directly: each shows twice.
  ListMessagesArgs b;
  b.chat_jid = ALICE;
  b.limit = 2;
  EXPECT_EQ(list_messages(rec.sys(), b), a5 + a6 + a4 + a5 + a6);
}

TEST_F(MessagesTest, ContextSizesApplyToEachHit) {
  ListMessagesArgs a;
  a.chat_jid = ALICE;
  a.limit = 1;
  a.context_before = 3;
  a.context_after = 0;
  // Before-lists stay nearest first in the flat list.
  EXPECT_EQ(list_messages(rec.sys(), a), a5 + a4 + a3 + a6);
}

TEST_F(MessagesTest, MessageContextNearestFirstBeforeOldestFirstAfter) {
  MessageContext ctx = get_message_context(rec.sys(), "a5", 3, 5);
  EXPECT_EQ(ctx.message.id, "a5");
  EXPECT_EQ(ctx.message.chat_name, "Alice");
  ASSERT_EQ(ctx.before.size(), 3u);
  EXPECT_EQ(ctx.before[0].id, "a4");
  EXPECT_EQ(ctx.before[1].id, "a3");
  EXPECT_EQ(ctx.before[2].id, "a2");
  ASSERT_EQ(ctx.after.size(), 1u);
  EXPECT_EQ(ctx.after[0].id, "a6");
  json j = to_json(ctx);
  EXPECT_EQ(j["message"]["timestamp"], "2024-05-01T10:04:00");
  EXPECT_EQ(j["before"][0]["id"], "a4");
  EXPECT_EQ(j["after"][0]["is_from_me"], 1);
}

TEST_F(MessagesTest, MessageContextDefaultsAndChatBoundary) {
  MessageContext ctx = get_message_context(rec.sys(), "b1");
  EXPECT_TRUE(ctx.before.empty());
  ASSERT_EQ(ctx.after.size(), 1u);
  EXPECT_EQ(ctx.after[0].id, "b2");
}

TEST_F(MessagesTest, MessageContextUnknownId) {
  EXPECT_EQ(error_of<std::runtime_error>([&] { get_message_context(rec.sys(), "nope"); }),
            "Message with ID nope not found");
  // A message whose chat has no row is not found either.
  EXPECT_THROW(get_message_context(rec.sys(), "o1"), std::runtime_error);
  EXPECT_TRUE(rec.logs.empty());
}

TEST_F(MessagesTest, MessagesAtTheTargetsExactTimeAreInNeitherList) {
  store.add_message("a3twin", ALICE, ALICE, "same second", "2024-05-01 10:02:00");
  MessageContext ctx = get_message_context(rec.sys(), "a3", 1, 1);
  ASSERT_EQ(ctx.before.size(), 1u);
  EXPECT_EQ(ctx.before[0].id, "a2");
  ASSERT_EQ(ctx.after.size(), 1u);
  EXPECT_EQ(ctx.after[0].id, "a4");
}

TEST_F(MessagesTest, LastInteraction) {
  EXPECT_EQ(get_last_interaction(rec.sys(), FAMILY), g2);
  // Alice's newest message is her photo in the group.
  EXPECT_EQ(get_last_interaction(rec.sys(), ALICE), g1);
  EXPECT_EQ(get_last_interaction(rec.sys(), BOB), g2);
  EXPECT_EQ(get_last_interaction(rec.sys(), "4900000000@s.whatsapp.net"), std::nullopt);
  EXPECT_EQ(get_last_interaction(rec.sys(), STRANGER), std::nullopt);
  EXPECT_TRUE(rec.logs.empty());
}

// The newest message may be found through the sender or through the chat; among messages of
// the same second, the one stored last wins either way.
TEST_F(MessagesTest, LastInteractionTiesGoToTheMessageStoredLast) {
  store.add_message("g3", FAMILY, ALICE, "Same second", "2024-05-03 18:00:00");
  store.add_message("b3", BOB, "me", "Me too", "2024-05-03 18:00:00", 1);
  const std::string g3 = line("2024-05-03 18:00:00", "Family", "Alice", "Same second");
  const std::string b3 = line("2024-05-03 18:00:00", "Bob", "Me", "Me too");
  const struct {
    std::string jid;
    std::string expected;
  } cases[] = {
      {FAMILY, g3},  // g2 and g3 in the group
      {ALICE, g3},   // her own chat is older than what she wrote in the group
      {BOB, b3},     // b3 in his chat beats g2, which he sent at the same second
  };
  for (const auto& c : cases)
    EXPECT_EQ(get_last_interaction(rec.sys(), c.jid), c.expected) << c.jid;
  EXPECT_TRUE(rec.logs.empty());
}

TEST(MessagesTimestampTest, OffsetAndLetterTAreKept) {
  TempStore store;
  Recorder rec;
  store.add_chat(ALICE, "Alice", "2024-05-01T10:00:00+02:00");
  store.add_message("t1", ALICE, ALICE, "with offset", "2024-05-01T10:00:00+02:00");
  MessageContext ctx = get_message_context(rec.sys(), "t1");
  EXPECT_EQ(ctx.message.timestamp.hour, 10);
  EXPECT_EQ(to_json(ctx.message)["timestamp"], "2024-05-01T10:00:00+02:00");
  EXPECT_EQ(get_last_interaction(rec.sys(), ALICE),
            line("2024-05-01 10:00:00", "Alice", "Alice", "with offset"));
}

TEST(MessagesTimestampTest, UnreadableStoredTimestampFailsTheCall) {
  TempStore store;
  Recorder rec;
  store.add_chat(ALICE, "Alice", std::nullopt);
  store.add_message("bad", ALICE, ALICE, "x", "last tuesday");
  ListMessagesArgs a;
  EXPECT_EQ(error_of<std::runtime_error>([&] { list_messages(rec.sys(), a); }),
            "Invalid isoformat string: 'last tuesday'");
  EXPECT_THROW(get_last_interaction(rec.sys(), ALICE), std::runtime_error);
  store.exec("UPDATE messages SET timestamp = NULL");
  EXPECT_EQ(error_of<std::runtime_error>([&] { get_message_context(rec.sys(), "bad"); }),
            "Invalid isoformat string: null");
  EXPECT_TRUE(rec.logs.empty());
}

TEST(MessagesTimestampTest, OversizedPageFailsWithoutDatabaseError) {
  TempStore store;
  Recorder rec;
  ListMessagesArgs a;
  a.page = INT64_MAX;
  a.limit = 20;
  EXPECT_THROW(list_messages(rec.sys(), a), std::runtime_error);
  EXPECT_TRUE(rec.logs.empty());
}

// Rows as they meet in one store: the bridge's in Berlin time (+01:00, and +02:00 before the
// clocks went back on 2024-10-27, whose 02:00-03:00 came twice), an import from New York
// (-05:00), and a row without an offset (read as UTC). Their wall-clock order is not the order
// of their moments; the moments, in UTC, are in the comments.
class InstantsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.add_chat(ALICE, "Alice", "2026-12-17 17:20:00.000000+01:00");
    store.add_chat(BOB, "Bob", "2026-12-17 11:30:00.000000-05:00");
    store.add_message("m1", ALICE, ALICE, "m1 note",
                      "2026-12-17 16:43:08.000000+01:00");                             // 15:43:08
    store.add_message("m2", BOB, BOB, "m2 note", "2026-12-17 11:00:00.000000-05:00");  // 16:00
    store.add_message("m3", ALICE, ALICE, "m3 note", "2026-12-17 16:10:00");           // 16:10
    store.add_message("m4", ALICE, ALICE, "m4 note", "2026-12-17 17:20:00.000000+01:00");  // 16:20
    store.add_message("m5", BOB, BOB, "m5 note", "2026-12-17 11:30:00.000000-05:00");      // 16:30
    store.add_message("m6", ALICE, ALICE, "m6 note", "2024-10-27 02:45:00.000000+02:00");  // 00:45
    store.add_message("m7", ALICE, ALICE, "m7 note", "2024-10-27 02:15:00.000000+01:00");  // 01:15
    store.add_message("m8", ALICE, ALICE, "m8 note", "2024-10-27 02:30:00.000000+02:00");  // 00:30
  }
  // The ids of the rendered lines, in order.
  static std::string ids(const std::optional<std::string>& text) {
    std::string out;
    if (!text) return "(none)";
    for (size_t at = text->find(": m"); at != std::string::npos; at = text->find(": m", at + 1))
      out += (out.empty() ? "" : " ") + text->substr(at + 2, 2);
    return out;
  }
  static std::string ids(const std::vector<Message>& list) {
    std::string out;
    for (const Message& m : list) out += (out.empty() ? "" : " ") + m.id;
    return out;
  }
  TempStore store;
  Recorder rec;
};

// A bound with Z or an offset is a moment; one without is a wall-clock time and compares with
// the stored wall-clock texts; either way the list is newest first by moment.
TEST_F(InstantsTest, BoundsAndOrderAreMoments) {
  const struct {
    Opt after, before, chat, query;
    std::int64_t limit, page;
    std::string ids;
  } cases[] = {
      {{}, {}, {}, {}, 20, 0, "m5 m4 m3 m2 m1 m7 m6 m8"},
      {{}, {}, {}, {}, 2, 1, "m3 m2"},
      {{}, {}, {}, {}, 3, 2, "m6 m8"},
      {{}, {}, {}, {}, -1, 0, "m5 m4 m3 m2 m1 m7 m6 m8"},
      {{}, {}, ALICE, {}, 20, 0, "m4 m3 m1 m7 m6 m8"},
      {{}, {}, {}, "note", 3, 0, "m5 m4 m3"},
      {"2026-12-17T16:00:00Z", {}, BOB, "NOTE", 20, 0, "m5"},
      // strictly after 16:00 UTC, however the bound is written
      {"2026-12-17T16:00:00Z", {}, {}, {}, 20, 0, "m5 m4 m3"},
      {"2026-12-17T17:00:00+01:00", {}, {}, {}, 20, 0, "m5 m4 m3"},
      {"2026-12-18T05:58:59.999999+13:59", {}, {}, {}, 20, 0, "m5 m4 m3 m2"},
      {{}, "2026-12-17T16:00:00Z", {}, {}, 20, 0, "m1 m7 m6 m8"},
      {{}, "2026-12-17T11:00:00.000001-05:00", {}, {}, 1, 0, "m2"},
      {"2026-12-17T16:00:00Z", "2026-12-17T16:30:00Z", {}, {}, 20, 0, "m4 m3"},
      // the hour that came twice: by the moment, not by the clock
      {"2024-10-27T00:40:00Z", "2024-10-27T01:00:00Z", {}, {}, 20, 0, "m6"},
      {"2024-10-27T02:00:00+02:00", "2024-10-27T02:00:00+01:00", {}, {}, 20, 0, "m6 m8"},
      {"2024-10-27T01:00:00Z", {}, ALICE, {}, 2, 0, "m4 m3"},
      // without an offset: the stored wall-clock texts
      {"2026-12-17 16:00:00", {}, {}, {}, 20, 0, "m4 m3 m1"},
      {{}, "2024-10-27T02:40", {}, {}, 20, 0, "m7 m8"},
      {"2024-10-27", "2024-10-28", {}, {}, 20, 0, "m7 m6 m8"},
  };
  // With the search's walk in front of the text index, and with a walk so short that the
  // index finds the rows.
  for (const std::int64_t walk : {0, 1})
    for (const auto& c : cases) {
      set_search_walk_rows(walk);
      ListMessagesArgs a;
      a.include_context = false;
      a.after = c.after;
      a.before = c.before;
      a.chat_jid = c.chat;
      a.query = c.query;
      a.limit = c.limit;
      a.page = c.page;
      EXPECT_EQ(ids(list_messages(rec.sys(), a)), c.ids)
          << c.after.value_or("-") << " " << c.before.value_or("-") << " " << c.chat.value_or("-")
          << " " << c.limit << "/" << c.page << " walk " << walk;
    }
  set_search_walk_rows(0);
  // The rendering shows each time as it was lived.
  ListMessagesArgs a;
  a.include_context = false;
  a.limit = 2;
  EXPECT_EQ(list_messages(rec.sys(), a),
            line("2026-12-17 11:30:00", "Bob", "Bob", "m5 note") +
                line("2026-12-17 17:20:00", "Alice", "Alice", "m4 note"));
  EXPECT_TRUE(rec.logs.empty());
}

// Neighbours and the last interaction follow the moments too; a message at the target's very
// moment, written in another offset, is in neither list.
TEST_F(InstantsTest, NeighboursAndLastInteractionByMoment) {
  store.add_message("m9", ALICE, ALICE, "m9 note", "2026-12-17 17:10:00+01:00");  // as m3
  const struct {
    std::string id;
    std::int64_t before, after;
    std::string before_ids, after_ids;
  } cases[] = {
      {"m3", 5, 5, "m1 m7 m6 m8", "m4"},
      {"m9", 5, 5, "m1 m7 m6 m8", "m4"},
      {"m1", 2, 1, "m7 m6", "m3"},
      {"m7", 5, 5, "m6 m8", "m1 m3 m9 m4"},
      {"m8", 1, 1, "", "m6"},
  };
  for (const auto& c : cases) {
    MessageContext ctx = get_message_context(rec.sys(), c.id, c.before, c.after);
    EXPECT_EQ(ids(ctx.before), c.before_ids) << c.id;
    EXPECT_EQ(ids(ctx.after), c.after_ids) << c.id;
  }
  EXPECT_EQ(ids(get_last_interaction(rec.sys(), ALICE)), "m4");
  EXPECT_EQ(ids(get_last_interaction(rec.sys(), BOB)), "m5");
  EXPECT_TRUE(rec.logs.empty());
}

// Past a full page, more rows than the page's own statement is read for lie within a day of
// its edge, and the rows that belong to the page lie beyond them: on either side of the order,
// with and without a chat.
TEST(MessagesOrderTest, ARowFarPastThePageInTextOrderStillTakesItsPlace) {
  TempStore store;
  Recorder rec;
  const std::string carol = "4930123456@s.whatsapp.net";
  store.add_chat(carol, "Carol", "2026-12-17 11:00:00-05:00");
  for (int i = 0; i < 40; ++i) {
    char ts[32];
    std::snprintf(ts, sizeof ts, "2026-12-17 12:%02d:00", i);
    store.add_message("p" + std::to_string(i), carol, carol, "note", ts);
  }
  store.add_message("late", carol, carol, "note", "2026-12-17 11:00:00-05:00");     // 16:00
  store.add_message("near", carol, carol, "note", "2026-12-17 12:50:00+00:49:30");  // 12:00:30
  for (const Opt& chat : {Opt{}, Opt{carol}}) {
    ListMessagesArgs a;
    a.include_context = false;
    a.chat_jid = chat;
    a.limit = 2;
    EXPECT_EQ(list_messages(rec.sys(), a),
              line("2026-12-17 11:00:00", "Carol", "Carol", "note") +
                  line("2026-12-17 12:39:00", "Carol", "Carol", "note"))
        << chat.value_or("-");
  }
  MessageContext ctx = get_message_context(rec.sys(), "p0", 1, 2);
  ASSERT_EQ(ctx.after.size(), 2u);
  EXPECT_EQ(ctx.after[0].id, "near");
  EXPECT_EQ(ctx.after[1].id, "p1");
  ctx = get_message_context(rec.sys(), "p39", 1, 1);
  ASSERT_EQ(ctx.before.size(), 1u);
  EXPECT_EQ(ctx.before[0].id, "p38");
  ASSERT_EQ(ctx.after.size(), 1u);
  EXPECT_EQ(ctx.after[0].id, "late");
  EXPECT_TRUE(rec.logs.empty());
}

// A busy chat whose rows carry three offsets (and some the same moment), beside a second chat
// in the same days: every message's neighbours, for small and large sizes and across the
// chat's ends, are the chat's rows in the order of their moments, then of their rowids.
TEST(MessagesNeighboursTest, BusyChatWithMixedOffsetsFollowsTheMoments) {
  TempStore store;
  Recorder rec;
  const std::string carol = "4930123456@s.whatsapp.net";
  store.add_chat(carol, "Carol", "2026-12-14 23:59:00");
  store.add_chat(BOB, "Bob", "2026-12-14 23:59:00");
  struct Row {
    std::string id;
    std::int64_t instant;
    int order;
  };
  std::vector<Row> rows;
  std::string last;
  std::mt19937 rng(7);
  const char* offsets[] = {"+01:00", "-05:00", ""};
  for (int i = 0; i < 320; ++i) {
    char ts[40];
    const unsigned minute = rng() % (4 * 24 * 60);
    std::snprintf(ts, sizeof ts, "2026-12-%02u %02u:%02u:00%s", 11 + minute / 1440,
                  minute / 60 % 24, minute % 60, offsets[rng() % 3]);
    // Every eighth row repeats the one before it: the same moment twice.
    const std::string text = i % 8 == 7 ? last : ts;
    last = text;
    const std::string id = "n" + std::to_string(i);
    const bool ours = rng() % 4 != 0;
    store.add_message(id, ours ? carol : BOB, ours ? carol : BOB, "note", text);
    if (ours) rows.push_back({id, instant_us(*parse_iso8601(text)), i});
  }
  std::vector<Row> by_moment = rows;
  std::sort(by_moment.begin(), by_moment.end(), [](const Row& a, const Row& b) {
    return std::pair(a.instant, a.order) < std::pair(b.instant, b.order);
  });
  const std::pair<std::int64_t, std::int64_t> sizes[] = {{1, 1}, {5, 5}, {0, 3}, {60, 2}};
  for (const auto& [before, after] : sizes) {
    for (std::size_t at = 0; at < by_moment.size(); ++at) {
      const Row& target = by_moment[at];
      std::string want_before, want_after;
      std::int64_t n = 0;
      for (std::size_t k = at; k-- > 0 && n < before;)
        if (by_moment[k].instant < target.instant) {
          want_before += (n++ ? " " : "") + by_moment[k].id;
        }
      n = 0;
      for (std::size_t k = at + 1; k < by_moment.size() && n < after; ++k)
        if (by_moment[k].instant > target.instant) {
          want_after += (n++ ? " " : "") + by_moment[k].id;
        }
      MessageContext ctx = get_message_context(rec.sys(), target.id, before, after);
      auto ids = [](const std::vector<Message>& list) {
        std::string out;
        for (const Message& m : list) out += (out.empty() ? "" : " ") + m.id;
        return out;
      };
      EXPECT_EQ(ids(ctx.before), want_before) << target.id << " " << before << "/" << after;
      EXPECT_EQ(ids(ctx.after), want_after) << target.id << " " << before << "/" << after;
    }
  }
  EXPECT_TRUE(rec.logs.empty());
}

// The message records and lines take the chat's name from the import where no chat row names
// the person.
TEST(MessagesNamesTest, ChatNamesFromTheImport) {
  TempStore store;
  Recorder rec;
  const std::string nora = "4930111@s.whatsapp.net";
  store.add_chat(nora, std::nullopt, "2024-05-04 08:01:00");
  store.add_message("n1", nora, nora, "hi", "2024-05-04 08:00:00");
  store.add_message("n2", nora, "me", "hello", "2024-05-04 08:01:00", 1);
  store.exec("INSERT INTO contact_names VALUES ('" + nora + "', 'Nora')");
  MessageContext ctx = get_message_context(rec.sys(), "n1", 1, 1);
  EXPECT_EQ(ctx.message.chat_name, "Nora");
  ASSERT_EQ(ctx.after.size(), 1u);
  EXPECT_EQ(ctx.after[0].chat_name, "Nora");
  ListMessagesArgs a;
  a.include_context = false;
  a.limit = 1;
  EXPECT_EQ(list_messages(rec.sys(), a), line("2024-05-04 08:01:00", "Nora", "Me", "hello"));
  EXPECT_EQ(get_last_interaction(rec.sys(), nora),
            line("2024-05-04 08:01:00", "Nora", "Me", "hello"));
  EXPECT_TRUE(rec.logs.empty());
}

}  // namespace
}  // namespace store
