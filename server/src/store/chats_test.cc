/*
 * Tests the chat and contact queries against a temporary store that the fixture fills with six
 * chats (two of them groups) and six messages at fixed times. Each test calls a query through the
 * recorder's Sys and compares the returned JIDs, names and last messages with expected lists, and
 * most then check that nothing was logged. Some tests first add messages, insert rows into
 * contact_names or drop that table, so they rely on gtest building a fresh fixture for each test.
 * The moment test builds its own store to compare times that carry different UTC offsets.
 */
#include "store/chats.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/error_of.h"
#include "testing/recorder.h"
#include "testing/test_store.h"

namespace store {
namespace {

using test_support::error_of;
using test_support::Recorder;
using test_support::TempStore;

// Alice's number also appears inside OLD_GROUP's JID, so the number searches can show that groups
// are skipped.
const std::string ALICE = "4915123456789@s.whatsapp.net";
const std::string BOB = "447700900123@s.whatsapp.net";
const std::string FAMILY = "120363000000000001@g.us";
// An older-style group JID that holds Alice's number.
const std::string OLD_GROUP = "4915123456789-1600000000@g.us";
// NO_NAME gets neither a name nor a time and CAROL an empty time, covering the null and the empty
// value.
const std::string NO_NAME = "4930111@s.whatsapp.net";
const std::string CAROL = "4930222@s.whatsapp.net";

// Collecting the JIDs in result order lets one assertion compare a whole ordering.
std::vector<std::string> jids(const std::vector<Chat>& chats) {
  std::vector<std::string> out;
  for (const Chat& c : chats) out.push_back(c.jid);
  return out;
}

class ChatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The group comes first in the table, so an unfiltered scan would meet it first.
    store.add_chat(OLD_GROUP, "Old school", "2024-04-01 12:00:00");
    // Alice's chat time equals message a3's time, while OLD_GROUP's time has no message at it, so
    // only Alice gets a last message from her chat time.
    store.add_chat(ALICE, "Alice", "2024-05-01 10:05:00");
    store.add_chat(BOB, "Bob", "2024-05-02 09:00:00");
    store.add_chat(FAMILY, "Family", "2024-05-03 18:00:00");
    store.add_chat(NO_NAME, std::nullopt, std::nullopt);
    store.add_chat(CAROL, "Carol", "");
    store.add_message("a1", ALICE, ALICE, "hello there", "2024-05-01 10:00:00");
    store.add_message("a2", ALICE, ALICE, "Dinner?", "2024-05-01 10:03:00");
    // The trailing 1 comes back as last_is_from_me for Alice's chat.
    store.add_message("a3", ALICE, "me", "See you", "2024-05-01 10:05:00", 1);
    store.add_message("b1", BOB, BOB, "Meeting at 9", "2024-05-02 09:00:00");
    store.add_message("g1", FAMILY, ALICE, "Photo", "2024-05-03 17:00:00", 0, "image");
    store.add_message("g2", FAMILY, BOB, "Nice!", "2024-05-03 18:00:00");
  }
  TempStore store;
  // rec.logs gathers what the queries log, so an empty log means no "Database error" was reported.
  Recorder rec;
};

TEST_F(ChatsTest, ListChatsMostRecentFirstWithLatestMessage) {
  std::vector<Chat> chats = list_chats(rec.sys(), ListChatsArgs{});
  // The empty time sorts above the null one: the engine's order.
  EXPECT_EQ(jids(chats), (std::vector<std::string>{FAMILY, BOB, ALICE, OLD_GROUP, CAROL, NO_NAME}));
  // The stored "2024-05-03 18:00:00" comes out with a "T" separator.
  EXPECT_EQ(to_json(chats[0]).dump(),
            R"({"jid":"120363000000000001@g.us","name":"Family",)"
            R"("last_message_time":"2024-05-03T18:00:00","last_message":"Nice!",)"
            R"("last_sender":"447700900123@s.whatsapp.net","last_is_from_me":0})");
  EXPECT_EQ(chats[2].last_message, "See you");
  EXPECT_EQ(std::get<std::int64_t>(chats[2].last_is_from_me), 1);
  EXPECT_FALSE(chats[3].last_message.has_value());       // no message at its time
  EXPECT_FALSE(chats[4].last_message_time.has_value());  // "" reads as none
  EXPECT_FALSE(chats[5].last_message_time.has_value());
  EXPECT_TRUE(rec.logs.empty());
}

TEST_F(ChatsTest, ListChatsWithoutLastMessage) {
  ListChatsArgs a;
  a.include_last_message = false;
  std::vector<Chat> chats = list_chats(rec.sys(), a);
  ASSERT_EQ(chats.size(), 6u);
  for (const Chat& c : chats) {
    EXPECT_FALSE(c.last_message.has_value());
    EXPECT_FALSE(c.last_sender.has_value());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(c.last_is_from_me));
  }
  EXPECT_TRUE(chats[0].last_message_time.has_value());
}

TEST_F(ChatsTest, SeveralMessagesAtTheLatestTimeListTheChatOnceWithTheNewestRow) {
  // a3b shares a3's second and is added later, so it is the newer row at the chat's latest time.
  store.add_message("a3b", ALICE, ALICE, "Same second", "2024-05-01 10:05:00");
  ListChatsArgs a;
  a.query = "alice";
  std::vector<Chat> chats = list_chats(rec.sys(), a);
  ASSERT_EQ(jids(chats), std::vector<std::string>{ALICE});
  EXPECT_EQ(chats[0].last_message, "Same second");
  EXPECT_EQ(get_chat(rec.sys(), ALICE)->last_message, "Same second");
  a.include_last_message = false;
  // Without the last message, the chat is still counted once.
  EXPECT_EQ(list_chats(rec.sys(), a).size(), 1u);
}

// Activity is the moment of the chat's last message, whatever offset each time carries; the
// times are still shown as stored.
TEST(ChatsByMomentTest, MostRecentlyActiveByMoment) {
  TempStore store;
  Recorder rec;
  // Compared as text the order would be Alice, Carol, Bob; compared as moments it is Bob (16:30
  // UTC), Carol (16:25), Alice (16:20).
  store.add_chat(ALICE, "Alice", "2026-12-17 17:20:00.000000+01:00");  // 16:20 UTC
  store.add_chat(BOB, "Bob", "2026-12-17 11:30:00.000000-05:00");      // 16:30 UTC
  store.add_chat(CAROL, "Carol", "2026-12-17 16:25:00");               // 16:25 UTC
  store.add_chat(FAMILY, "Family", std::nullopt);
  store.add_message("a", ALICE, ALICE, "from Alice", "2026-12-17 17:20:00.000000+01:00");
  store.add_message("b", BOB, ALICE, "Alice at Bob's", "2026-12-17 11:30:00.000000-05:00");
  store.add_message("c", CAROL, ALICE, "Alice at Carol's", "2026-12-17 16:25:00");
  ListChatsArgs a;
  EXPECT_EQ(jids(list_chats(rec.sys(), a)), (std::vector<std::string>{BOB, CAROL, ALICE, FAMILY}));
  // Pages that end before the chats without a time: the chats found past them by the index
  // still take their places.
  a.limit = 1;
  EXPECT_EQ(jids(list_chats(rec.sys(), a)), std::vector<std::string>{BOB});
  a.page = 1;
  EXPECT_EQ(jids(list_chats(rec.sys(), a)), std::vector<std::string>{CAROL});
  a.limit = 2;
  a.page = 0;
  // "l" matches Carol, Alice and Family; Family has no time and sorts last, so a limit of 2 cuts
  // it off.
  a.query = "l";
  EXPECT_EQ(jids(list_chats(rec.sys(), a)), (std::vector<std::string>{CAROL, ALICE}));
  a.query.reset();
  // Alice sent a message in each of the three timed chats, so all three come back, in moment
  // order.
  EXPECT_EQ(jids(get_contact_chats(rec.sys(), ALICE)),
            (std::vector<std::string>{BOB, CAROL, ALICE}));
  // The offset is kept as stored, and the all-zero fraction is dropped.
  EXPECT_EQ(to_json(list_chats(rec.sys(), {})[0])["last_message_time"],
            "2026-12-17T11:30:00-05:00");
  EXPECT_TRUE(rec.logs.empty());
}

TEST_F(ChatsTest, SortByNameForAnyOtherValue) {
  ListChatsArgs a;
  a.sort_by = "name";
  // The null name sorts first, then names in alphabetical order.
  const std::vector<std::string> by_name{NO_NAME, ALICE, BOB, CAROL, FAMILY, OLD_GROUP};
  EXPECT_EQ(jids(list_chats(rec.sys(), a)), by_name);
  // Any value other than "last_active", even one that reads as SQL, gives name order, and the
  // repeated result shows the table still answers.
  a.sort_by = "anything; DROP TABLE chats";
  EXPECT_EQ(jids(list_chats(rec.sys(), a)), by_name);
}

TEST_F(ChatsTest, QueryMatchesNameOrJid) {
  ListChatsArgs a;
  // Upper case still matches "Alice", as ASCII case is ignored.
  a.query = "ALI";
  EXPECT_EQ(jids(list_chats(rec.sys(), a)), std::vector<std::string>{ALICE});
  a.query = "447700";
  EXPECT_EQ(jids(list_chats(rec.sys(), a)), std::vector<std::string>{BOB});
  a.query = "@g.us";
  // Both groups match on the JID suffix, listed most recently active first.
  EXPECT_EQ(jids(list_chats(rec.sys(), a)), (std::vector<std::string>{FAMILY, OLD_GROUP}));
  // The underscore is matched as any one character, so "B_b" finds "Bob".
  a.query = "B_b";  // a LIKE wildcard
  EXPECT_EQ(jids(list_chats(rec.sys(), a)), std::vector<std::string>{BOB});
  a.query = "%";
  EXPECT_EQ(list_chats(rec.sys(), a).size(), 6u);
  a.query = "";
  EXPECT_EQ(list_chats(rec.sys(), a).size(), 6u);
}

TEST_F(ChatsTest, LimitAndPage) {
  ListChatsArgs a;
  a.limit = 2;
  // A page holds `limit` chats starting at page * limit: page 1 of 2 gives the third and fourth
  // chats.
  EXPECT_EQ(jids(list_chats(rec.sys(), a)), (std::vector<std::string>{FAMILY, BOB}));
  a.page = 1;
  EXPECT_EQ(jids(list_chats(rec.sys(), a)), (std::vector<std::string>{ALICE, OLD_GROUP}));
  // Page 5 starts at the eleventh chat, past all six, so nothing comes back.
  a.page = 5;
  EXPECT_TRUE(list_chats(rec.sys(), a).empty());
}

TEST_F(ChatsTest, GetChat) {
  std::optional<Chat> c = get_chat(rec.sys(), BOB);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->name, "Bob");
  EXPECT_EQ(c->last_message, "Meeting at 9");
  c = get_chat(rec.sys(), BOB, false);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->last_message.has_value());
  EXPECT_FALSE(get_chat(rec.sys(), "nobody@s.whatsapp.net").has_value());
  // "%" is not taken as a pattern here.
  EXPECT_FALSE(get_chat(rec.sys(), "%").has_value());  // compared exactly
}

TEST_F(ChatsTest, DirectChatByContactSkipsGroups) {
  // The number is in both ALICE and OLD_GROUP; only the individual chat can be returned.
  std::optional<Chat> c = get_direct_chat_by_contact(rec.sys(), "4915123456789");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->jid, ALICE);
  EXPECT_EQ(c->last_message, "See you");
  // This number is found only in the group's JID, so there is no result.
  EXPECT_FALSE(get_direct_chat_by_contact(rec.sys(), "1600000000").has_value());
  EXPECT_FALSE(get_direct_chat_by_contact(rec.sys(), "000000").has_value());
}

// Each chat the contact is in appears once, most recently active first, with the chat's own
// latest message; the pages split that list.
TEST_F(ChatsTest, ContactChatsEachChatOnceWithItsLatestMessage) {
  // a4 is older than a3, so it must not replace "See you" as Alice's latest message.
  store.add_message("a4", ALICE, ALICE, "Dinner?", "2024-05-01 10:04:00");
  // Alice is quiet in Bob's chat's newest second: the chat still shows its latest message.
  store.add_message("b0", BOB, ALICE, "hi Bob", "2024-05-01 08:00:00");
  const struct {
    std::string jid;
    std::int64_t limit, page;
    std::vector<std::string> chats;
    std::vector<std::string> last_messages;
  } cases[] = {
      {ALICE, 20, 0, {FAMILY, BOB, ALICE}, {"Nice!", "Meeting at 9", "See you"}},
      {ALICE, 1, 0, {FAMILY}, {"Nice!"}},
      {ALICE, 2, 1, {ALICE}, {"See you"}},
      {ALICE, 2, 2, {}, {}},
      // a group by its JID: the chat itself
      {FAMILY, 20, 0, {FAMILY}, {"Nice!"}},
      // a chat without messages, and nobody at all
      {NO_NAME, 20, 0, {}, {}},
      {"nobody", 20, 0, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<Chat> chats = get_contact_chats(rec.sys(), c.jid, c.limit, c.page);
    EXPECT_EQ(jids(chats), c.chats) << c.jid << " page " << c.page;
    std::vector<std::string> last;
    for (const Chat& chat : chats) last.push_back(chat.last_message.value_or("(none)"));
    EXPECT_EQ(last, c.last_messages) << c.jid << " page " << c.page;
  }
  // Two messages at a chat's latest time still list it once, with the newer row.
  store.add_message("g3", FAMILY, ALICE, "Same second", "2024-05-03 18:00:00");
  std::vector<Chat> chats = get_contact_chats(rec.sys(), ALICE);
  ASSERT_EQ(jids(chats), (std::vector<std::string>{FAMILY, BOB, ALICE}));
  EXPECT_EQ(chats[0].last_message, "Same second");
  EXPECT_EQ(chats[0].last_sender, ALICE);
  EXPECT_TRUE(rec.logs.empty());
}

TEST_F(ChatsTest, SearchContactsNeverGroups) {
  // "ALICE" matches the name "Alice"; the phone number is the JID's part before "@".
  std::vector<Contact> found = search_contacts(rec.sys(), "ALICE");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(
      to_json(found[0]).dump(),
      R"({"phone_number":"4915123456789","name":"Alice","jid":"4915123456789@s.whatsapp.net"})");
  // The group matches by name and by number but is never returned as a contact.
  EXPECT_TRUE(search_contacts(rec.sys(), "family").empty());
  EXPECT_TRUE(search_contacts(rec.sys(), "1600000000").empty());
  // Ordered by name, a null name first.
  found = search_contacts(rec.sys(), "4930");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].jid, NO_NAME);
  EXPECT_FALSE(found[0].name.has_value());
  EXPECT_EQ(found[0].phone_number, "4930111");
  EXPECT_EQ(found[1].name, "Carol");
}

// The names an import learnt find and name the people no chat names; a named chat keeps its
// name, groups stay out, and a store without the table is searched as before.
TEST_F(ChatsTest, SearchContactsWithNamesFromTheImport) {
  // Rows for a nameless chat, a person with no chat, a named chat and a group.
  store.exec(
      "INSERT INTO contact_names VALUES ('4930111@s.whatsapp.net', 'Nora'),"
      " ('ben.0b1c2d3e4f5a@imported.invalid', 'Ben Alison'),"
      " ('" +
      ALICE + "', 'Not Alice'), ('" + FAMILY + "', 'Alison group')");
  auto found = [&](const std::string& q) {
    std::vector<std::string> out;
    for (const Contact& c : search_contacts(rec.sys(), q))
      out.push_back(c.jid + "=" + c.name.value_or("(none)"));
    return out;
  };
  // "Ben Alison" is found through the import; "Alison group" stays out because it is a group.
  EXPECT_EQ(found("ali"), (std::vector<std::string>{
                              ALICE + "=Alice", "ben.0b1c2d3e4f5a@imported.invalid=Ben Alison"}));
  EXPECT_EQ(found("nora"), std::vector<std::string>{NO_NAME + "=Nora"});
  EXPECT_EQ(found("4930111"), std::vector<std::string>{NO_NAME + "=Nora"});
  EXPECT_EQ(found("imported"),
            std::vector<std::string>{"ben.0b1c2d3e4f5a@imported.invalid=Ben Alison"});
  // Alice's chat keeps its own name, so the imported "Not Alice" is neither shown nor matched.
  EXPECT_EQ(found("not alice"), std::vector<std::string>{});
  // Once the table is gone, searches still run without logging an error and fall back to the chat
  // names.
  store.exec("DROP TABLE contact_names");
  EXPECT_EQ(found("nora"), std::vector<std::string>{});
  EXPECT_EQ(found("4930111"), std::vector<std::string>{NO_NAME + "=(none)"});
  EXPECT_TRUE(rec.logs.empty());
}

// The chat records take the name an import learnt where no chat row names the person; a
// named chat keeps its own, and a store without the table names nobody.
TEST_F(ChatsTest, ChatRecordsTakeNamesFromTheImport) {
  // The message puts NO_NAME into get_contact_chats' results, so its name can be checked there as
  // well.
  store.add_message("n1", NO_NAME, NO_NAME, "hi", "2024-05-04 08:00:00");
  store.exec("INSERT INTO contact_names VALUES ('" + NO_NAME + "', 'Nora'), ('" + ALICE +
             "', 'Not Alice')");
  auto name_in = [&](const std::vector<Chat>& chats, const std::string& jid) {
    for (const Chat& c : chats)
      if (c.jid == jid) return c.name.value_or("(none)");
    return std::string("(absent)");
  };
  ListChatsArgs a;
  EXPECT_EQ(name_in(list_chats(rec.sys(), a), NO_NAME), "Nora");
  EXPECT_EQ(name_in(list_chats(rec.sys(), a), ALICE), "Alice");
  EXPECT_EQ(get_chat(rec.sys(), NO_NAME, true)->name, "Nora");
  EXPECT_EQ(get_direct_chat_by_contact(rec.sys(), "4930111")->name, "Nora");
  EXPECT_EQ(name_in(get_contact_chats(rec.sys(), NO_NAME, 20, 0), NO_NAME), "Nora");
  store.exec("DROP TABLE contact_names");
  // Without the table, the nameless chat has no name again.
  EXPECT_EQ(get_chat(rec.sys(), NO_NAME, true)->name, std::nullopt);
  EXPECT_TRUE(rec.logs.empty());
}

TEST_F(ChatsTest, SearchContactsAtMostFifty) {
  // Sixty chats named Person 100 to Person 159; the cap keeps the first 50 in name order, 100 to
  // 149.
  for (int i = 0; i < 60; ++i)
    store.add_chat("4917000000" + std::to_string(100 + i) + "@s.whatsapp.net",
                   "Person " + std::to_string(100 + i), std::nullopt);
  std::vector<Contact> found = search_contacts(rec.sys(), "person");
  ASSERT_EQ(found.size(), 50u);
  EXPECT_EQ(found.front().name, "Person 100");
  EXPECT_EQ(found.back().name, "Person 149");
}

TEST_F(ChatsTest, ContactWithoutAtGivesWholeJid) {
  // A JID with no "@" yields the whole JID as the phone number.
  store.add_chat("12345", "No suffix", std::nullopt);
  std::vector<Contact> found = search_contacts(rec.sys(), "suffix");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].phone_number, "12345");
}

TEST_F(ChatsTest, UnreadableLastMessageTimeFailsTheCall) {
  // "the other day" is not ISO 8601; the query throws with this text instead of logging it.
  store.add_chat("bad@s.whatsapp.net", "Bad", "the other day");
  EXPECT_EQ(error_of<std::runtime_error>([&] { list_chats(rec.sys(), ListChatsArgs{}); }),
            "Invalid isoformat string: 'the other day'");
  EXPECT_TRUE(rec.logs.empty());
}

}  // namespace
}  // namespace store
