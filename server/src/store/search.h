#pragma once
// Whether a LIKE search can be narrowed by the store's trigram indexes (messages_fts over
// messages.content, chats_fts over chats.jid and chats.name), and the index query that does
// it. The indexes are optional: a store written before them, or a pattern they cannot serve,
// is searched by the plain LIKE statement, which is also always applied after the index.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/db.h"

namespace store {

// The index tables, as the schema names them.
inline constexpr char MESSAGES_INDEX[] = "messages_fts";
inline constexpr char CHATS_INDEX[] = "chats_fts";
// The rows the index tables cannot find: those whose text holds a NUL (the index reads a
// text only up to it). A store with an index table but not its companion is searched by the
// plain statement.
inline constexpr char MESSAGES_NUL_INDEX[] = "idx_messages_nul_content";
inline constexpr char CHATS_NUL_INDEX[] = "idx_chats_nul_text";
// The names of people that no chat row names.
inline constexpr char CONTACT_NAMES_TABLE[] = "contact_names";
// Candidates beside the index's: the rows of the companion indexes, in the terms their
// definitions use, so that the engine reads them from those indexes.
inline constexpr char MESSAGES_WITH_NUL[] =
    "SELECT rowid FROM messages WHERE instr(content, char(0)) > 0";
inline constexpr char CHATS_WITH_NUL[] =
    "SELECT rowid FROM chats WHERE instr(jid, char(0)) > 0 OR instr(name, char(0)) > 0";

// Whether the store open on `conn` has the table or index `name`.
bool has_index(const Connection& conn, const char* name);

// Which index tables the store open on a connection can be searched with, each together with
// its companion, and whether it has the contact_names table, read from the schema at the
// first question and then kept: one per call,
// handed to every search and sender-name lookup of the call. A default list_messages looks up
// the names of up to 60 senders, and each look at the schema cost about 80 µs. Never kept
// beyond the call: a bridge may add the indexes to a store at any moment, and nothing is kept
// between calls. `conn` must outlive it.
class SearchIndexes {
 public:
  explicit SearchIndexes(const Connection& conn) : conn_(conn) {}
  // messages_fts with idx_messages_nul_content.
  bool messages() { return found().messages; }
  // chats_fts with idx_chats_nul_text.
  bool chats() { return found().chats; }
  // The contact_names table (names an import learnt); a store written before it has none.
  bool contact_names();

 private:
  struct Found {
    bool messages = false;
    bool chats = false;
  };
  const Found& found();
  const Connection& conn_;
  std::optional<Found> found_;
  std::optional<bool> contact_names_;
};

// The full-text query that finds at least every row whose text matches `like_pattern` under
// SQLite's LIKE without ESCAPE ('%' and '_' are wildcards, ASCII case folded): one quoted
// trigram phrase per run of three or more characters between wildcards. Nothing when the
// pattern has no such run, or when it is longer than `max_pattern_bytes` (LIKE itself then
// fails, and must be left to fail). Only the part before a NUL is used: fewer phrases only
// find more candidates, and the index's query syntax is not given a NUL.
std::optional<std::string> trigram_query(std::string_view like_pattern, size_t max_pattern_bytes);

// trigram_query for a LIKE pattern run on `conn`, with that connection's pattern limit.
std::optional<std::string> trigram_query_on(const Connection& conn, std::string_view like_pattern);

// A search through the index costs what the doclists of its trigrams cost, however few rows
// it returns, and its candidates must be fetched and sorted; the plain statement walks the
// rows in its own order and stops once it has what it needs, which for a common text is
// soon. So a search first walks a bounded number of rows in the plain statement's order and
// turns to the index only when they do not settle the answer. The bound is what a rare
// text's search may spend before the index: each message walked costs its LIKE (about a
// microsecond) and a common text ("photo", one message in 60) fills a page of 20 within
// about 1,200 (see bench/README.md).
inline constexpr std::int64_t SEARCH_WALK_MESSAGES = 2000;
inline constexpr std::int64_t SEARCH_WALK_CHATS = 500;

// The walk's bound in front of the index table `index` (MESSAGES_INDEX or CHATS_INDEX).
std::int64_t search_walk_rows(const char* index);
// Sets both bounds for the whole process; 0 restores the defaults. Tests
// use small bounds so that small stores take every path.
void set_search_walk_rows(std::int64_t rows);

}  // namespace store
