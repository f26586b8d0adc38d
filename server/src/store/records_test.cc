/*
 * Checks the JSON forms of the records: fields come out in record order, unset members as null,
 * times as ISO 8601 text and flags as stored or as read. It also checks phone_part and truthy on
 * edge inputs. Each test builds its records by hand and compares either the dumped text or single
 * fields.
 */
#include "store/records.h"

#include <gtest/gtest.h>

namespace store {
namespace {

TEST(RecordsTest, MessageJsonFieldsInRecordOrder) {
  Message m;
  m.timestamp = *parse_iso8601("2024-05-01T10:00:00.123456+02:00");
  m.sender = "4915123456789@s.whatsapp.net";
  m.content = "hello";
  m.is_from_me = std::int64_t{0};
  m.chat_jid = "4915123456789@s.whatsapp.net";
  m.id = "3EB0";
  m.chat_name = "Alice";
  // media_type is left unset, so the dumped text must end with a null for it.
  EXPECT_EQ(
      to_json(m).dump(),
      R"({"timestamp":"2024-05-01T10:00:00.123456+02:00","sender":"4915123456789@s.whatsapp.net",)"
      R"("content":"hello","is_from_me":0,"chat_jid":"4915123456789@s.whatsapp.net",)"
      R"("id":"3EB0","chat_name":"Alice","media_type":null})");
}

TEST(RecordsTest, ChatJsonWithNulls) {
  Chat c;
  c.jid = "123@g.us";
  EXPECT_EQ(to_json(c).dump(),
            R"({"jid":"123@g.us","name":null,"last_message_time":null,"last_message":null,)"
            R"("last_sender":null,"last_is_from_me":null})");
  // A time parsed without an offset comes back without one, with "T" between date and time.
  c.last_message_time = *parse_iso8601("2024-05-01 10:00:00");
  EXPECT_EQ(to_json(c)["last_message_time"], "2024-05-01T10:00:00");
}

// An integer or null as stored; what else SQLite lets into the column, as the flag it is read
// as, so that every value fits the declared integer or null.
TEST(RecordsTest, FlagsAsStoredOrAsRead) {
  const struct {
    StoredValue stored;
    json shown;
  } cases[] = {
      {StoredValue{}, nullptr},
      {std::int64_t{0}, 0},
      {std::int64_t{1}, 1},
      {std::int64_t{2}, 2},
      {0.5, 1},
      {0.0, 0},
      {std::string("yes"), 1},
      {std::string(), 0},
  };
  for (const auto& c : cases) {
    // The case's index, printed beside any failing expectation.
    const auto i = &c - cases;
    EXPECT_EQ(flag_json(c.stored), c.shown) << i;
    Message m;
    m.is_from_me = c.stored;
    // Reading the flag through to_json as well shows that the Message table passes is_from_me
    // through flag_json.
    EXPECT_EQ(to_json(m)["is_from_me"], c.shown) << i;
  }
}

TEST(RecordsTest, ContactAndContext) {
  Contact k{"4915123456789", "Alice", "4915123456789@s.whatsapp.net"};
  EXPECT_EQ(
      to_json(k).dump(),
      R"({"phone_number":"4915123456789","name":"Alice","jid":"4915123456789@s.whatsapp.net"})");
  MessageContext ctx;
  ctx.message.timestamp = *parse_iso8601("2024-05-01");
  json j = to_json(ctx);
  std::vector<std::string> keys;
  // The keys are collected by iterating, which keeps the order in which they were written.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"message", "before", "after"}));
  EXPECT_TRUE(j["before"].is_array());
}

TEST(RecordsTest, PhonePart) {
  EXPECT_EQ(phone_part("4915123456789@s.whatsapp.net"), "4915123456789");
  EXPECT_EQ(phone_part("4915123456789"), "4915123456789");
  // Only the first "@" splits, so "a@b@c" gives "a".
  EXPECT_EQ(phone_part("a@b@c"), "a");
  EXPECT_EQ(phone_part(""), "");
}

TEST(RecordsTest, Truthy) {
  EXPECT_FALSE(truthy(StoredValue{}));
  EXPECT_FALSE(truthy(StoredValue{std::int64_t{0}}));
  EXPECT_TRUE(truthy(StoredValue{std::int64_t{1}}));
  EXPECT_TRUE(truthy(StoredValue{2.5}));
  EXPECT_FALSE(truthy(StoredValue{std::string()}));
  // The text "0" is non-empty and so counts as true: text is never read as a number.
  EXPECT_TRUE(truthy(StoredValue{std::string("0")}));
}

}  // namespace
}  // namespace store
