// The trigram indexes change how fast a search runs, never what it returns: each affected
// operation is run on two stores with the same rows, one with the indexes and one without, and
// the whole answers are compared.
#include "store/search.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "store/chats.h"
#include "store/location.h"
#include "store/messages.h"
#include "store/render.h"
#include "storegen/storegen.h"
#include "testing/recorder.h"
#include "testing/test_store.h"

namespace store {
namespace {

using test_support::Recorder;
using test_support::TempStore;
using namespace std::string_literals;

// ---------------------------------------------------------------------------------------
// The index query for a LIKE pattern.

TEST(TrigramQuery, PhrasesForRunsOfThreeCharactersOrMore) {
  const size_t no_limit = 1000;
  const struct {
    std::string pattern;
    std::optional<std::string> query;
  } cases[] = {
      {"%luigi%", "\"luigi\""},
      {"%abc%", "\"abc\""},
      {"%ab%", std::nullopt},
      {"%a%", std::nullopt},
      {"%%", std::nullopt},
      {"%", std::nullopt},
      {"", std::nullopt},
      // '%' and '_' inside the text are LIKE's wildcards and split it into runs.
      {"%50%%", std::nullopt},
      {"%100% sure%", "\"100\" \" sure\""},
      {"%a_b_c%", std::nullopt},
      {"%abc_de%", "\"abc\""},
      {"%ab_cde_fghi%", "\"cde\" \"fghi\""},
      {"%__x__%", std::nullopt},
      // Characters, not bytes: three two-byte letters are one trigram, two are none.
      {"%äöü%", "\"äöü\""},
      {"%äö%", std::nullopt},
      {"%😀a%", std::nullopt},
      {"%😀ab%", "\"😀ab\""},
      // Quotes are doubled inside a phrase; nothing else in it is syntax.
      {"%say \"hi\"%", "\"say \"\"hi\"\"\""},
      {"%a*b^c:(d)%", "\"a*b^c:(d)\""},
      {"%   %", "\"   \""},
      // The index query stops at a NUL; the exact LIKE after it reads on.
      {"%abc\0xyz%"s, "\"abc\""},
      {"%ab\0xyz%"s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(trigram_query(c.pattern, no_limit), c.query) << c.pattern;
}

TEST(TrigramQuery, LeavesAPatternTooLongForLikeToLike) {
  EXPECT_EQ(trigram_query("%abcdef%", 8), "\"abcdef\"");
  EXPECT_EQ(trigram_query("%abcdefg%", 8), std::nullopt);
}

// ---------------------------------------------------------------------------------------
// The same answers with and without the index.

// Rows the generator never writes, added to both stores alike: empty and NULL content, text
// that needs more than ASCII case folding, wildcards and quotes in the text and in JIDs, a NUL
// inside a text, a text stored as a blob, and many messages with one timestamp (ties).
std::string edge_rows() {
  const std::string a = storegen::ALICE_JID;
  const std::string t = "'2025-06-13 19:59:30'";
  return "INSERT INTO chats VALUES ('12%45_78@s.whatsapp.net', 'Per%cent_Under', NULL),"
         " ('99@s.whatsapp.net', NULL, NULL),"
         " ('4930111222333@s.whatsapp.net', 'Ärger Über', '2025-06-13 19:00:00'),"
         " ('3361234@s.whatsapp.net', 'ÉLODIE \"Lo\"', NULL),"
         " ('88' || char(0) || '5550123@s.whatsapp.net', 'Nul' || char(0) || 'Hidden', NULL);"
         "INSERT INTO messages (id, chat_jid, sender, content, timestamp, is_from_me) VALUES"
         " ('edge01', '" +
         a + "', '4930111222333', NULL, " + t +
         ", 0),"
         " ('edge02', '" +
         a + "', '4930111222333', '', " + t +
         ", 0),"
         " ('edge03', '" +
         a + "', '12%45_78', '50% off, a_b_c and 100%% sure', " + t +
         ", 0),"
         " ('edge04', '" +
         a + "', '99', 'ÄRGER über Ärger, Crème BRÛLÉE, ΕΛΛΗΝΙΚΆ 😀 ok', " + t +
         ", 0),"
         " ('edge05', '" +
         a + "', '3361234', 'ärger ÜBER ärger, crème brûlée, ελληνικά', " + t +
         ", 0),"
         " ('edge06', '" +
         a + "', '3361234', 'He said \"quoted\" at Luigi''s', " + t +
         ", 1),"
         " ('edge07', '" +
         a + "', '99', X'6c756967692062696e617279', " + t +
         ", 0),"
         " ('edge08', '" +
         a + "', '99', 'abc' || char(0) || 'xyz tail', " + t +
         ", 0),"
         " ('edge09', '" +
         a + "', '99', '   three spaces   ', " + t +
         ", 0),"
         " ('edge10', '" +
         a + "', '1', 'photo of the keys', " + t +
         ", 0),"
         " ('edge11', '" +
         a + "', '1', 'PHOTO OF THE KEYS', " + t +
         ", 0),"
         " ('edge12', 'nochat@s.whatsapp.net', '1', 'photo of the keys', " +
         t +
         ", 0);"
         "UPDATE messages SET content = 'keys photo, edited' WHERE id = 'edge11';"
         "DELETE FROM messages WHERE id = 'edge10';";
}

// Pieces of stored texts from one to many characters, taken from the store itself.
std::vector<std::string> pieces_of_texts(const TempStore& store) {
  std::vector<std::string> texts;
  test_support::ScopedStoreDir in_store(store.dir());
  Connection conn = open_store();
  Statement st(conn,
               "SELECT content FROM messages WHERE length(content) > 20 ORDER BY rowid LIMIT 6");
  while (st.step()) texts.push_back(*st.text(0));
  std::vector<std::string> out;
  size_t k = 0;
  for (const std::string& text : texts) {
    for (size_t len : {1, 2, 3, 4, 6, 9, 14}) {
      const size_t at = (k++ * 7) % (text.size() - len);
      out.push_back(text.substr(at, len));
    }
  }
  return out;
}

const std::vector<std::string>& fixed_queries() {
  static const std::vector<std::string> q = {
      "a",
      "ab",
      "abc",
      "ok",
      "the",
      "luigi",
      "Luigi",
      "LUIGI",
      "photo",
      "keys",
      "dinner on friday",
      "%",
      "_",
      "%%",
      "__",
      "50%",
      "0% o",
      "a_b",
      "a_c",
      "_b_",
      "100%% sure",
      "%off",
      "off%",
      "1_0%",
      "Ärger",
      "ärger",
      "ÄRGER",
      "über",
      "ÜBER",
      "crème",
      "CRÈME",
      "brûlée",
      "ελληνικά",
      "ΕΛΛΗΝΙΚΆ",
      "😀",
      "😀 ok",
      "\"quoted\"",
      "\"",
      "'s",
      "   ",
      "  ",
      "abc\0xyz"s,
      "abc\0"s,
      "\0abc"s,
      "xyz tail",
      "binary",
      "luigi binary",
      std::string(60000, 'x'),
      "keys photo",
      "PHOTO OF",
      "12%45",
      "45_78",
      "Per%cent",
      "élodie",
      "ÉLODIE",
      "\"Lo\"",
      "4930",
      "99",
      "whatsapp",
      "g.us",
      "5550123",
      "Hidden",
  };
  return q;
}

std::string render(const std::optional<std::string>& answer, const Recorder& rec) {
  std::string out = answer ? "answer:\n" + *answer : "no answer";
  for (const std::string& line : rec.logs) out += "\nlog: " + line;
  return out;
}

std::string run_list_messages(const TempStore& store, const ListMessagesArgs& a) {
  test_support::ScopedStoreDir in_store(store.dir());
  Recorder rec;
  return render(list_messages(rec.sys(), a), rec);
}

std::string run_search_contacts(const TempStore& store, const std::string& query) {
  test_support::ScopedStoreDir in_store(store.dir());
  Recorder rec;
  std::string out;
  for (const Contact& c : search_contacts(rec.sys(), query))
    out += c.jid + "|" + c.name.value_or("<null>") + "|" + c.phone_number + "\n";
  return render(out, rec);
}

std::string run_sender_name(const TempStore& store, const std::optional<std::string>& sender) {
  test_support::ScopedStoreDir in_store(store.dir());
  Recorder rec;
  try {
    return render(get_sender_name(rec.sys(), sender), rec);
  } catch (const std::exception& e) {
    return render("throws: " + std::string(e.what()), rec);
  }
}

// The argument sets each query is tried with: defaults (context on), a long page without
// context, a later page, within one chat and a time range, and of one sender.
std::vector<ListMessagesArgs> variants(const std::string& query) {
  std::vector<ListMessagesArgs> out;
  ListMessagesArgs a;
  a.query = query;
  out.push_back(a);
  a.include_context = false;
  a.limit = 200;
  out.push_back(a);
  a.limit = 3;
  a.page = 2;
  out.push_back(a);
  a.page = 9;
  out.push_back(a);
  a.limit = 0;
  a.page = 0;
  out.push_back(a);
  // Below zero the engine gives every row from the offset on.
  a.limit = -1;
  out.push_back(a);
  a = ListMessagesArgs{};
  a.query = query;
  a.chat_jid = storegen::ALICE_JID;
  a.include_context = false;
  a.after = "2025-06-01T00:00:00";
  a.before = "2025-06-13T19:59:31";
  out.push_back(a);
  a.chat_jid.reset();
  a.after.reset();
  a.before.reset();
  a.sender_phone_number = storegen::MY_PHONE;
  out.push_back(a);
  return out;
}

class WithAndWithoutIndex : public ::testing::TestWithParam<std::uint64_t> {
 protected:
  void SetUp() override {
    for (bool indexed : {true, false}) {
      TempStore& store = indexed ? with_index : without_index;
      storegen::Options o;
      o.seed = GetParam();
      o.messages = 800;
      o.search_index = indexed;
      storegen::generate(store.db_path(), o);
      store.exec(edge_rows());
    }
    test_support::ScopedStoreDir in_indexed(with_index.dir());
    Connection conn = open_store();
    ASSERT_TRUE(has_index(conn, MESSAGES_INDEX));
    ASSERT_TRUE(has_index(conn, CHATS_INDEX));
    test_support::ScopedStoreDir in_plain(without_index.dir());
    Connection old = open_store();
    ASSERT_FALSE(has_index(old, MESSAGES_INDEX));
    ASSERT_FALSE(has_index(old, CHATS_INDEX));
  }

  std::vector<std::string> queries() const {
    std::vector<std::string> q = fixed_queries();
    for (const std::string& p : pieces_of_texts(without_index)) q.push_back(p);
    return q;
  }

  TempStore with_index{false};
  TempStore without_index{false};
};

// Bounds of the walk in front of the index: one row, a few that end inside the many equal
// timestamps of the edge rows, more than a page, and the defaults, which cover these small
// stores whole.
constexpr std::int64_t WALK_BOUNDS[] = {1, 4, 40, 0};

// Sets the walk's bound for one scope.
struct WalkBound {
  explicit WalkBound(std::int64_t rows) { set_search_walk_rows(rows); }
  ~WalkBound() { set_search_walk_rows(0); }
};

TEST_P(WithAndWithoutIndex, ListMessagesAnswersTheSame) {
  for (const std::string& q : queries()) {
    for (const ListMessagesArgs& a : variants(q)) {
      const std::string expected = run_list_messages(without_index, a);
      for (std::int64_t bound : WALK_BOUNDS) {
        WalkBound walk(bound);
        ASSERT_EQ(run_list_messages(with_index, a), expected)
            << "query \"" << q.substr(0, 40) << "\" limit " << a.limit << " page " << a.page
            << " chat " << a.chat_jid.value_or("-") << " sender "
            << a.sender_phone_number.value_or("-") << " after " << a.after.value_or("-") << " walk "
            << bound;
      }
    }
  }
}

TEST_P(WithAndWithoutIndex, SearchContactsAnswersTheSame) {
  for (const std::string& q : queries())
    ASSERT_EQ(run_search_contacts(with_index, q), run_search_contacts(without_index, q))
        << "query \"" << q.substr(0, 40) << "\"";
}

TEST_P(WithAndWithoutIndex, SenderNamesAreTheSame) {
  std::vector<std::optional<std::string>> senders = {std::nullopt,
                                                     "",
                                                     "9",
                                                     "99",
                                                     "999",
                                                     "12%45_78",
                                                     "12%",
                                                     "%",
                                                     "_",
                                                     "4930",
                                                     "4930111222333",
                                                     "4930111222333@s.whatsapp.net",
                                                     "3361234@s.whatsapp.net",
                                                     "s.whatsapp",
                                                     "0000000000000",
                                                     "5550123"};
  test_support::ScopedStoreDir in_store(without_index.dir());
  {
    Connection conn = open_store();
    Statement st(conn, "SELECT DISTINCT sender FROM messages ORDER BY sender");
    while (st.step()) senders.push_back(st.text(0));
  }
  for (const auto& sender : senders) {
    const std::string expected = run_sender_name(without_index, sender);
    for (std::int64_t bound : WALK_BOUNDS) {
      WalkBound walk(bound);
      ASSERT_EQ(run_sender_name(with_index, sender), expected)
          << "sender " << sender.value_or("<null>") << " walk " << bound;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, WithAndWithoutIndex, ::testing::Values(1, 2, 3));

// ---------------------------------------------------------------------------------------
// The index is consulted exactly when the pattern has a trigram: a row missing from the index
// is then not found, while a shorter query still finds it by scanning.

TEST(SearchIndex, NarrowsOnlyPatternsWithATrigram) {
  TempStore store;
  store.add_chat("1@s.whatsapp.net", "One", std::nullopt);
  store.add_message("m1", "1@s.whatsapp.net", "1", "xy keys", "2024-01-01 10:00:00");
  // The newest message, which the walk in front of the index reads instead.
  store.add_message("m2", "1@s.whatsapp.net", "1", "other", "2024-01-02 10:00:00");
  WalkBound walk(1);
  store.exec(
      "INSERT INTO messages_fts(messages_fts, rowid, content) "
      "SELECT 'delete', rowid, content FROM messages WHERE id = 'm1'");
  Recorder rec;
  ListMessagesArgs a;
  a.include_context = false;
  a.query = "keys";
  EXPECT_EQ(list_messages(rec.sys(), a), "No messages to display.");
  a.query = "xy";
  EXPECT_NE(list_messages(rec.sys(), a)->find("xy keys"), std::string::npos);
  store.exec("DROP TABLE messages_fts");
  a.query = "keys";
  EXPECT_NE(list_messages(rec.sys(), a)->find("xy keys"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// One look at the schema per call, shared by the search and every sender-name lookup, and
// each index used only when it and its companion are there.

// How many statements of the store asked the schema about names, counted through a trace
// hook on every connection opened while a CountSchemaQuestions lives.
int schema_questions = 0;

int count_schema_question(unsigned, void*, void* p, void*) {
  auto* stmt = static_cast<sqlite3_stmt*>(p);
  // The engine's own read of the schema, at a connection's first statement, binds nothing.
  if (std::string_view(sqlite3_sql(stmt)).find("sqlite_master") != std::string_view::npos &&
      sqlite3_bind_parameter_count(stmt) > 0)
    ++schema_questions;
  return 0;
}

int trace_schema_questions(sqlite3* db, const char**, const void*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, count_schema_question, nullptr);
  return SQLITE_OK;
}

struct CountSchemaQuestions {
  using Entry = void (*)();
  CountSchemaQuestions() {
    schema_questions = 0;
    sqlite3_auto_extension(reinterpret_cast<Entry>(trace_schema_questions));
  }
  ~CountSchemaQuestions() {
    sqlite3_cancel_auto_extension(reinterpret_cast<Entry>(trace_schema_questions));
  }
};

TEST(SearchIndex, OneLookAtTheSchemaPerCallAndEachIndexOnItsOwn) {
  // Five members of a group write; only one has a chat of their own, and it is not the first
  // chat, so with a walk of one row each name is looked for through the chats' index.
  auto fill = [](const TempStore& store) {
    store.add_chat("120363000000000009@g.us", "Climbing", "2024-05-01 10:05:00");
    store.add_chat("4915100000001@s.whatsapp.net", "Bea", "2024-04-01 09:00:00");
    for (int i = 0; i < 5; ++i) {
      const std::string n = std::to_string(i);
      store.add_message("g" + n, "120363000000000009@g.us", "491510000000" + n, "photo number " + n,
                        "2024-05-01 10:0" + n + ":00");
    }
  };
  WalkBound walk(1);
  ListMessagesArgs search;
  search.query = "photo";
  search.include_context = false;
  const ListMessagesArgs defaults;
  const struct {
    const char* store;
    const char* drop;
  } cases[] = {
      {"both indexes", ""},
      {"the messages' index alone", "DROP TABLE chats_fts"},
      {"the chats' index alone", "DROP TABLE messages_fts"},
      {"the chats' index without its companion", "DROP INDEX idx_chats_nul_text"},
      {"neither", "DROP TABLE chats_fts; DROP TABLE messages_fts"},
  };
  for (const auto& c : cases) {
    TempStore store;
    fill(store);
    if (*c.drop) store.exec(c.drop);
    Recorder rec;
    for (const ListMessagesArgs& a : {search, defaults}) {
      CountSchemaQuestions count;
      std::optional<std::string> text = list_messages(rec.sys(), a);
      ASSERT_TRUE(text.has_value()) << c.store;
      EXPECT_NE(text->find("From: Bea: photo number 1"), std::string::npos) << c.store << *text;
      EXPECT_NE(text->find("From: 4915100000004: photo number 4"), std::string::npos) << c.store;
      EXPECT_EQ(schema_questions, 1) << c.store;
    }
    EXPECT_TRUE(rec.logs.empty()) << c.store;
  }
}

// Every way a writer changes rows keeps the indexes equal to the rows (FTS5's own check
// compares the index with the table it indexes).
TEST(SearchIndex, TriggersKeepTheIndexesCurrent) {
  TempStore store;
  store.exec(
      "INSERT INTO chats VALUES ('1@s.whatsapp.net', 'One', NULL), ('2@g.us', NULL, NULL);"
      "INSERT INTO messages (id, chat_jid, content) VALUES ('a', '1@s.whatsapp.net', 'alpha'),"
      " ('b', '1@s.whatsapp.net', NULL), ('c', '2@g.us', ''), ('d', '2@g.us', 'delta');"
      "UPDATE messages SET content = 'beta' WHERE id = 'b';"
      "UPDATE messages SET content = NULL WHERE id = 'a';"
      "UPDATE messages SET media_type = 'image' WHERE id = 'd';"
      "UPDATE messages SET rowid = 100 WHERE id = 'c';"
      // A replaced row is deleted through the delete trigger only with recursive triggers on
      // (off, its old entries stay behind: extra candidates that the LIKE drops, never
      // missing ones).
      "PRAGMA recursive_triggers = ON;"
      "INSERT OR REPLACE INTO messages (id, chat_jid, content) VALUES ('d', '2@g.us', 'dd');"
      "DELETE FROM messages WHERE id = 'b';"
      "UPDATE chats SET last_message_time = '2024-01-01 00:00:00';"
      "UPDATE chats SET name = 'Group' WHERE jid = '2@g.us';"
      "INSERT INTO chats (jid, name) VALUES ('1@s.whatsapp.net', 'Uno')"
      " ON CONFLICT(jid) DO UPDATE SET name = excluded.name;"
      "DELETE FROM chats WHERE jid = '2@g.us';"
      "INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1);"
      "INSERT INTO chats_fts(chats_fts, rank) VALUES ('integrity-check', 1);");
  // The check above fails the exec on a difference; the answers confirm it from outside.
  Recorder rec;
  ListMessagesArgs a;
  a.include_context = false;
  a.query = "delta";
  EXPECT_EQ(list_messages(rec.sys(), a), "No messages to display.");
  EXPECT_EQ(search_contacts(rec.sys(), "uno").size(), 1u);
  EXPECT_EQ(search_contacts(rec.sys(), "Group").size(), 0u);
}

}  // namespace
}  // namespace store
