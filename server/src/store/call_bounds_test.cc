// The bounds every store connection carries: LIKE over whole values (a NUL included), the
// read limit of a call, the budget the running calls share and the turns of heavy calls,
// and the call's cancellation reaching a running statement.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "store/chats.h"
#include "store/db.h"
#include "store/messages.h"
#include "testing/error_of.h"
#include "testing/recorder.h"
#include "testing/test_store.h"

namespace store {
namespace {

using namespace std::string_literals;
using test_support::error_of;
using test_support::Recorder;
using test_support::TempStore;

const std::string ALICE = "4915123456789@s.whatsapp.net";
const std::string FAMILY = "120363000000000001@g.us";

// The answer of `SELECT ? LIKE ? [ESCAPE ?]` on a connection: 1, 0, -1 for null, or the
// engine's error text.
std::variant<int, std::string> like_on(sqlite3* db, const std::string& text,
                                       const std::string& pattern,
                                       const std::optional<std::string>& escape = std::nullopt) {
  sqlite3_stmt* st = nullptr;
  const char* sql = escape ? "SELECT ?1 LIKE ?2 ESCAPE ?3" : "SELECT ?1 LIKE ?2";
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
  sqlite3_bind_text(st, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, pattern.data(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
  if (escape)
    sqlite3_bind_text(st, 3, escape->data(), static_cast<int>(escape->size()), SQLITE_TRANSIENT);
  std::variant<int, std::string> out;
  if (sqlite3_step(st) == SQLITE_ROW) {
    out = sqlite3_column_type(st, 0) == SQLITE_NULL ? -1 : sqlite3_column_int(st, 0);
  } else {
    out = std::string(sqlite3_errmsg(db));
  }
  sqlite3_finalize(st);
  return out;
}

// An engine connection with its own LIKE, to compare with.
struct PlainEngine {
  PlainEngine() { EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); }
  ~PlainEngine() { sqlite3_close(db); }
  sqlite3* db = nullptr;
};

TEST(Like, KeepsTheEnginesMeaningWhereNoNulIsInvolved) {
  TempStore store;
  Connection conn = open_store();
  PlainEngine plain;
  struct {
    std::string text, pattern;
    std::optional<std::string> escape = std::nullopt;
  } cases[] = {
      {"abc", "abc"},
      {"abc", "ABC"},
      {"abc", "a%"},
      {"abc", "%c"},
      {"abc", "%b%"},
      {"abc", "a_c"},
      {"abc", "a_"},
      {"", "%"},
      {"", "_"},
      {"", ""},
      {"a", ""},
      {"aXbXc", "%X%X%"},
      {"aaa", "%a%a%a%a%"},
      {"ab", "%%%b"},
      {"é", "_"},
      {"éé", "_"},
      {"éa", "_a"},
      {"ÄBC", "äbc"},
      {"Zürich", "zÜRICH"},
      {"zürich", "ZüRICH"},
      {"10%", "10!%", "!"},
      {"100", "10!%", "!"},
      {"a_b", "a!_b", "!"},
      {"axb", "a!_b", "!"},
      {"ab", "ab!", "!"},
      {"a!b", "a!!b", "!"},
      {"aé", "aéé", "é"},
      {"a", "a", "ab"},
      {"a", "a", ""},
      {"mississippi", "%iss%ppi"},
      {"mississippi", "%iss%pp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(like_on(conn.handle(), c.text, c.pattern, c.escape),
              like_on(plain.db, c.text, c.pattern, c.escape))
        << "'" << c.text << "' LIKE '" << c.pattern << "' ESCAPE '" << c.escape.value_or("") << "'";
  }
  // Numbers are read as their text, null gives null, as the engine does.
  for (const char* sql : {"SELECT 123 LIKE '1_3'", "SELECT NULL LIKE 'a'", "SELECT 'a' LIKE NULL",
                          "SELECT 1.5 LIKE '1.5'"}) {
    auto answer = [&](sqlite3* db) {
      sqlite3_stmt* st = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
      EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
      int v = sqlite3_column_type(st, 0) == SQLITE_NULL ? -1 : sqlite3_column_int(st, 0);
      sqlite3_finalize(st);
      return v;
    };
    EXPECT_EQ(answer(conn.handle()), answer(plain.db)) << sql;
  }
}

// Many random short operands over the characters that matter, against the engine: once
// with "_", and once without it, the form searches take (runs between "%" signs).
TEST(Like, AgreesWithTheEngineOnRandomOperands) {
  TempStore store;
  Connection conn = open_store();
  PlainEngine plain;
  std::mt19937 random(15);
  for (const std::vector<std::string> alphabet :
       {std::vector<std::string>{"a", "A", "b", "%", "_", "é", "!"},
        std::vector<std::string>{"a", "A", "b", "%", "%", "é", "!", "€"}}) {
    auto word = [&](int max) {
      std::string w;
      for (int n = std::uniform_int_distribution<int>(0, max)(random); n > 0; --n)
        w += alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(random)];
      return w;
    };
    for (int i = 0; i < 5000; ++i) {
      const std::string text = word(7), pattern = word(5);
      const std::optional<std::string> escape =
          i % 3 == 0 ? std::optional<std::string>("!") : std::nullopt;
      ASSERT_EQ(like_on(conn.handle(), text, pattern, escape),
                like_on(plain.db, text, pattern, escape))
          << "'" << text << "' LIKE '" << pattern << "'" << (escape ? " ESCAPE '!'" : "");
    }
  }
}

// Up to `max` pieces of `alphabet`, drawn at random.
std::string random_word(std::mt19937& random, const std::vector<std::string>& alphabet, int max) {
  std::string w;
  for (int n = std::uniform_int_distribution<int>(0, max)(random); n > 0; --n)
    w += alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(random)];
  return w;
}

// One statement over many rows, as a search runs it: a pattern that stays the same is read
// once and kept, one that changes from row to row (or whose escape does) is read afresh,
// and each row's answer is still the engine's.
TEST(Like, APatternKeptAcrossRowsAnswersAsTheEngine) {
  TempStore store;
  Connection conn = open_store();
  PlainEngine plain;
  const std::vector<std::string> alphabet = {"a", "B", "b", "%", "_", "é", "!", "'"};
  std::mt19937 random(29);
  auto word = [&](int max) { return random_word(random, alphabet, max); };
  auto quoted = [](std::string w) {
    for (size_t at = w.find('\''); at != std::string::npos; at = w.find('\'', at + 2))
      w.insert(at, 1, '\'');
    return "'" + w + "'";
  };
  std::string rows;
  for (int i = 0; i < 400; ++i) {
    rows += std::string(i ? ", " : "") + "(" + quoted(word(6)) + ", " + quoted(word(4)) + ", " +
            (i % 2 ? "'!'" : "'é'") + ")";
  }
  const std::string sql = "WITH c(t, p, e) AS (VALUES " + rows +
                          ") SELECT t LIKE ?1, t LIKE ?1 ESCAPE '!', t LIKE p, t LIKE p ESCAPE e,"
                          " t LIKE ?1 ESCAPE e FROM c";
  auto answers = [&](sqlite3* db, const std::string& pattern) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_bind_text(st, 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
    std::vector<int> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int col = 0; col < 5; ++col) out.push_back(sqlite3_column_int(st, col));
    }
    sqlite3_finalize(st);
    return out;
  };
  for (const std::string pattern : {"%a%", "%b_", "a!%%", "%é%", ""}) {
    const std::vector<int> ours = answers(conn.handle(), pattern);
    EXPECT_EQ(ours.size(), 400u * 5) << pattern;
    EXPECT_EQ(ours, answers(plain.db, pattern)) << pattern;
  }
}

// Broken UTF-8, where the engine reads every broken sequence as one and the same character:
// a search's runs between "%" signs are matched as the general matcher matches them,
// character by character, each sequence as its bytes.
TEST(Like, SearchRunsMatchAsTheGeneralMatcherOnBrokenSequences) {
  const std::vector<std::string> alphabet = {"a",    "A",    "%",    "%", "é", "\xC3",
                                             "\xA9", "\xE2", "\x82", "€", "!"};
  std::mt19937 random(31);
  auto word = [&](int max) { return random_word(random, alphabet, max); };
  int by_runs = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = word(7), pattern = word(5);
    const std::optional<std::string_view> escape =
        i % 3 == 0 ? std::optional<std::string_view>("!") : std::nullopt;
    const std::optional<bool> fast = _like_by_runs(text, pattern, escape);
    if (!fast) continue;
    ++by_runs;
    ASSERT_EQ(*fast, _like_by_characters(text, pattern, escape))
        << "'" << text << "' LIKE '" << pattern << "'" << (escape ? " ESCAPE '!'" : "");
  }
  EXPECT_GT(by_runs, 10000) << "most patterns without \"_\" take the runs";
}

TEST(Like, ReadsBothOperandsToTheirFullLength) {
  TempStore store;
  Connection conn = open_store();
  struct {
    std::string text, pattern;
    int matches;
  } cases[] = {
      {"abc", "%a\0zzzzqqq%"s, 0},
      {"a\0zzzzqqq"s, "%a\0zzzzqqq%"s, 1},
      {"xa\0ZZZZqqqx"s, "%A\0zzzzQQQ%"s, 1},
      {"a\0b"s, "a_b", 1},
      {"a\0b"s, "a%", 1},
      {"a\0b"s, "a", 0},
      {"a\0b"s, "a\0c"s, 0},
      {"\0"s, "\0"s, 1},
      {"\0"s, "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(like_on(conn.handle(), c.text, c.pattern),
              (std::variant<int, std::string>(c.matches)))
        << "text of " << c.text.size() << " bytes, pattern of " << c.pattern.size();
  }
  // The engine's bound on pattern length, which bounds the matching work, still holds.
  const int max = sqlite3_limit(conn.handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  EXPECT_EQ(like_on(conn.handle(), "a", std::string(static_cast<size_t>(max), '%')),
            (std::variant<int, std::string>(1)));
  EXPECT_EQ(like_on(conn.handle(), "a", std::string(static_cast<size_t>(max) + 1, '%')),
            (std::variant<int, std::string>("LIKE or GLOB pattern too complex"s)));
}

// A NUL in any text that reaches a statement is part of the value: "<a match>\0zzzzqqq"
// finds nothing, while the part before the NUL alone still finds its rows. The matching
// values end the stored texts, so that a pattern cut at the NUL ("%there") would match.
TEST(NulInArguments, EveryTextArgumentIsMatchedWhole) {
  TempStore store;
  store.add_chat(ALICE, "Alice", "2024-05-01 10:00:00");
  store.add_chat(FAMILY, "Family", "2024-05-02 10:00:00");
  store.add_message("a1", ALICE, ALICE, "hello there", "2024-05-01 10:00:00");
  store.add_message("g1", FAMILY, ALICE, "family news", "2024-05-02 10:00:00");
  Recorder rec;
  auto no_context = [] {
    ListMessagesArgs a;
    a.include_context = false;
    return a;
  };
  struct {
    const char* argument;
    std::string matching;  // a value that finds something
    std::function<bool(const std::string&)> finds;
  } cases[] = {
      {"list_messages query", "there",
       [&](const std::string& v) {
         ListMessagesArgs a = no_context();
         a.query = v;
         return list_messages(rec.sys(), a) != "No messages to display.";
       }},
      {"list_messages sender_phone_number", ALICE,
       [&](const std::string& v) {
         ListMessagesArgs a = no_context();
         a.sender_phone_number = v;
         return list_messages(rec.sys(), a) != "No messages to display.";
       }},
      {"list_messages chat_jid", ALICE,
       [&](const std::string& v) {
         ListMessagesArgs a = no_context();
         a.chat_jid = v;
         return list_messages(rec.sys(), a) != "No messages to display.";
       }},
      {"list_chats query", "alice",
       [&](const std::string& v) {
         ListChatsArgs a;
         a.query = v;
         return !list_chats(rec.sys(), a).empty();
       }},
      {"search_contacts query", "whatsapp.net",
       [&](const std::string& v) { return !search_contacts(rec.sys(), v).empty(); }},
      {"get_direct_chat_by_contact sender_phone_number", "whatsapp.net",
       [&](const std::string& v) { return get_direct_chat_by_contact(rec.sys(), v).has_value(); }},
      {"get_chat chat_jid", ALICE,
       [&](const std::string& v) { return get_chat(rec.sys(), v).has_value(); }},
      {"get_contact_chats jid", ALICE,
       [&](const std::string& v) { return !get_contact_chats(rec.sys(), v).empty(); }},
      {"get_last_interaction jid", ALICE,
       [&](const std::string& v) { return get_last_interaction(rec.sys(), v).has_value(); }},
      {"get_message_context message_id", "a1",
       [&](const std::string& v) {
         try {
           get_message_context(rec.sys(), v);
           return true;
         } catch (const std::runtime_error&) {
           return false;
         }
       }},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.finds(c.matching)) << c.argument;
    EXPECT_FALSE(c.finds(c.matching + "\0zzzzqqq"s)) << c.argument;
  }
  EXPECT_TRUE(rec.logs.empty());
}

class CallBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.add_chat(ALICE, "Alice", "2024-05-01 10:59:00");
    store.exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 59)"
        " INSERT INTO messages (id, chat_jid, sender, content, timestamp, is_from_me)"
        " SELECT 'm' || i, '" +
        ALICE + "', '" + ALICE +
        "', printf('message %02d', i), printf('2024-05-01 10:%02d:00', i), 0 FROM n");
  }
  TempStore store;
  Recorder rec;
};

TEST_F(CallBoundsTest, ReadingPastTheLimitStopsTheCall) {
  ListMessagesArgs all;
  all.limit = 1000000;
  {
    CallScope scope([] { return false; });
    std::optional<std::string> text = list_messages(rec.sys(), all);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("message 59"), std::string::npos);
    EXPECT_FALSE(scope.exceeded());
    EXPECT_GT(scope.read_bytes(), 60u * 8 * VALUE_COST_BYTES);
  }
  // Rows of about 150 bytes: a limit of 2,000 is passed well before the sixtieth.
  struct {
    const char* operation;
    std::function<void()> run;
  } cases[] = {
      {"list_messages", [&] { list_messages(rec.sys(), all); }},
      {"list_messages with context",
       [&] {
         ListMessagesArgs a = all;
         a.include_context = true;
         a.context_before = a.context_after = 1000000;
         a.limit = 1;
         list_messages(rec.sys(), a);
       }},
      {"get_message_context", [&] { get_message_context(rec.sys(), "m30", 1000000, 1000000); }},
      {"list_chats",
       [&] {
         for (int i = 0; i < 30; ++i)
           store.add_chat("x" + std::to_string(i) + "@g.us", "Group", "2024-05-01 10:00:00");
         ListChatsArgs a;
         a.limit = 1000000;
         list_chats(rec.sys(), a);
       }},
  };
  for (const auto& c : cases) {
    CallScope scope([] { return false; }, 2000);
    EXPECT_THROW(c.run(), ReadLimitExceeded) << c.operation;
    EXPECT_TRUE(scope.exceeded()) << c.operation;
  }
  EXPECT_TRUE(rec.logs.empty());
  // Outside a scope nothing is counted, and scopes restore the one around them.
  EXPECT_EQ(CallScope::current(), nullptr);
}

// Each call on a thread of its own, as the server runs them: what a running call has read,
// another cannot read beside it past the shared budget, and once the first ends its share is
// free again.
TEST_F(CallBoundsTest, RunningCallsShareOneReadBudget) {
  ListMessagesArgs all;
  all.limit = 1000000;
  all.include_context = false;
  std::size_t one_call = 0;
  {
    ReadBudget plenty(1 << 30);
    CallScope scope([] { return false; }, MAX_CALL_READ_BYTES, BUSY_TIMEOUT_MS, plenty);
    list_messages(rec.sys(), all);
    one_call = scope.read_bytes();
    EXPECT_EQ(plenty.in_use(), one_call);
  }
  ASSERT_GT(one_call, 0u);
  // Room for one such call and half of another.
  ReadBudget budget(one_call + one_call / 2);
  auto run_call = [&](std::optional<std::string>& answer, bool& stopped) {
    CallScope scope([] { return false; }, MAX_CALL_READ_BYTES, BUSY_TIMEOUT_MS, budget);
    try {
      answer = list_messages(rec.sys(), all);
    } catch (const ReadLimitExceeded&) {
    }
    stopped = scope.exceeded();
  };
  {
    CallScope first([] { return false; }, MAX_CALL_READ_BYTES, BUSY_TIMEOUT_MS, budget);
    std::optional<std::string> text = list_messages(rec.sys(), all);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("message 00"), std::string::npos);
    EXPECT_EQ(budget.in_use(), one_call);

    std::optional<std::string> second_answer;
    bool second_stopped = false;
    std::thread second([&] { run_call(second_answer, second_stopped); });
    second.join();
    EXPECT_TRUE(second_stopped);
    EXPECT_EQ(second_answer, std::nullopt);
    // What the second call had reserved before it stopped went back with it.
    EXPECT_EQ(budget.in_use(), one_call);
  }
  EXPECT_EQ(budget.in_use(), 0u);

  std::optional<std::string> third_answer;
  bool third_stopped = true;
  std::thread third([&] { run_call(third_answer, third_stopped); });
  third.join();
  EXPECT_FALSE(third_stopped);
  ASSERT_TRUE(third_answer.has_value());
  EXPECT_NE(third_answer->find("message 00"), std::string::npos);
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_TRUE(rec.logs.empty());
}

// However a call ends, after reading some rows, its share goes back: an answer, its own
// limit, an engine error the operation reports, an exception that leaves the operation.
TEST_F(CallBoundsTest, EveryWayACallEndsGivesItsShareBack) {
  store.add_chat(FAMILY, "Family", "2024-05-01 11:00:00");
  store.add_message("garbled", FAMILY, ALICE, "unreadable time", "not a time");
  ListMessagesArgs alice;
  alice.chat_jid = ALICE;
  alice.limit = 1000000;
  const std::function<bool()> never = [] { return false; };
  struct {
    const char* ending;
    std::size_t own_limit;
    std::function<bool()> cancelled;
    std::function<void()> run;
  } cases[] = {
      {"an answer", MAX_CALL_READ_BYTES, never,
       [&] { EXPECT_NE(list_messages(rec.sys(), alice), std::nullopt); }},
      {"its own limit", 2000, never,
       [&] { EXPECT_THROW(list_messages(rec.sys(), alice), ReadLimitExceeded); }},
      {"an engine error", MAX_CALL_READ_BYTES, [looks = 0]() mutable { return ++looks > 20; },
       [&] { EXPECT_EQ(list_messages(rec.sys(), alice), std::nullopt); }},
      {"an exception of the operation", MAX_CALL_READ_BYTES, never,
       [&] {
         EXPECT_EQ(error_of<std::runtime_error>([&] { get_message_context(rec.sys(), "garbled"); }),
                   "Invalid isoformat string: 'not a time'");
       }},
  };
  ReadBudget budget(1 << 20);
  for (const auto& c : cases) {
    {
      CallScope scope(c.cancelled, c.own_limit, BUSY_TIMEOUT_MS, budget);
      c.run();
      EXPECT_GT(scope.read_bytes(), 0u) << c.ending;
      EXPECT_GT(budget.in_use(), 0u) << c.ending;
    }
    EXPECT_EQ(budget.in_use(), 0u) << c.ending;
  }
  EXPECT_EQ(rec.logs, std::vector<std::string>{"Database error: interrupted"});
}

// True once `holds` does, looking for at most ten seconds: a wait on what the other thread
// shows, never a guess at how long it takes.
bool eventually(const std::function<bool()>& holds) {
  for (int i = 0; i < 1000 && !holds(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return holds();
}

// Past the mark a call reads on only with a heavy place. While every place is held the next
// heavy call waits for one rather than fail, also while a share of the place outlives the
// scope (as the store tools keep it until the answer is sent); a call cancelled while it
// waits stops as a cancelled statement does, and takes no place.
TEST_F(CallBoundsTest, HeavyCallsTakeTurnsForTheirPlaces) {
  ListMessagesArgs all;
  all.limit = 1000000;
  all.include_context = false;
  std::optional<std::string> alone;
  std::size_t one_call = 0;
  {
    CallScope scope([] { return false; });
    alone = list_messages(rec.sys(), all);
    one_call = scope.read_bytes();
  }
  ASSERT_TRUE(alone.has_value());
  ReadBudget budget(1 << 30);
  HeavyCalls heavy(1, one_call / 2);
  auto call = [&](std::function<bool()> cancelled) {
    CallScope scope(std::move(cancelled), MAX_CALL_READ_BYTES, BUSY_TIMEOUT_MS, budget, heavy);
    return list_messages(rec.sys(), all);
  };
  const std::function<bool()> never = [] { return false; };

  std::shared_ptr<void> kept;
  std::optional<std::string> second_answer;
  std::thread second;
  {
    CallScope first(never, MAX_CALL_READ_BYTES, BUSY_TIMEOUT_MS, budget, heavy);
    EXPECT_EQ(list_messages(rec.sys(), all), alone);
    kept = first.place();
    ASSERT_NE(kept, nullptr);
    second = std::thread([&] { second_answer = call(never); });
    EXPECT_TRUE(eventually([&] { return heavy.waiting() == 1; }));
  }
  // The first scope has ended; the share kept of its place keeps the second call waiting.
  EXPECT_EQ(heavy.waiting(), 1);
  kept.reset();
  second.join();
  EXPECT_EQ(second_answer, alone);

  {
    CallScope holder(never, MAX_CALL_READ_BYTES, BUSY_TIMEOUT_MS, budget, heavy);
    EXPECT_EQ(list_messages(rec.sys(), all), alone);
    std::atomic<bool> cancel{false};
    std::optional<std::string> answer = "not answered";
    std::thread waiter([&] { answer = call([&cancel] { return cancel.load(); }); });
    EXPECT_TRUE(eventually([&] { return heavy.waiting() == 1; }));
    cancel = true;
    waiter.join();
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_EQ(rec.logs, std::vector<std::string>{"Database error: interrupted"});
  }
  // The one place is free again: taking it does not wait (an enter that would wait gives up
  // at once, since it is told it is cancelled).
  EXPECT_TRUE(heavy.enter([] { return true; }));
  heavy.leave();
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST_F(CallBoundsTest, CancellingInterruptsTheRunningStatement) {
  // Already cancelled: the first look stops the statement, and the operation reports the
  // engine's interruption as any engine error.
  {
    CallScope scope([] { return true; });
    ListMessagesArgs a;
    EXPECT_EQ(list_messages(rec.sys(), a), std::nullopt);
    EXPECT_EQ(rec.logs, std::vector<std::string>{"Database error: interrupted"});
  }
  // Cancelled while it runs: a statement that would count to a billion stops after the
  // flag was looked at a few times.
  int looks = 0;
  CallScope scope([&looks] { return ++looks > 3; });
  Connection conn = open_store();
  Statement st(
      conn,
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000000)"
      " SELECT count(*) FROM n");
  EXPECT_EQ(error_of<DbError>([&] { st.step(); }), "interrupted");
  EXPECT_EQ(looks, 4);
}

}  // namespace
}  // namespace store
