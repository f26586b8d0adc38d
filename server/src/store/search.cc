#include "store/search.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <variant>

namespace store {
namespace {

// A trigram needs three characters; the index cannot find anything shorter, and a phrase of
// fewer would match no row at all rather than every row.
constexpr size_t TRIGRAM = 3;

// UTF-8 characters in `run`, counted as the index's tokenizer reads them: every byte that
// does not continue a sequence starts one.
size_t characters(std::string_view run) {
  size_t n = 0;
  for (unsigned char c : run) n += (c & 0xC0) != 0x80;
  return n;
}

// Zero: the defaults.
std::atomic<std::int64_t> walk_rows{0};

}  // namespace

std::int64_t search_walk_rows(const char* index) {
  const std::int64_t set = walk_rows.load(std::memory_order_relaxed);
  if (set > 0) return set;
  return std::string_view(index) == CHATS_INDEX ? SEARCH_WALK_CHATS : SEARCH_WALK_MESSAGES;
}

void set_search_walk_rows(std::int64_t rows) {
  walk_rows.store(std::max<std::int64_t>(rows, 0), std::memory_order_relaxed);
}

bool has_index(const Connection& conn, const char* name) {
  Statement st(conn, "SELECT 1 FROM sqlite_master WHERE name = ?");
  st.bind(1, name);
  return st.step();
}

bool SearchIndexes::contact_names() {
  if (!contact_names_) {
    // The schema the connection has read answers this without a statement of its own, which
    // cost as much as the lookups it decides.
    const int rc =
        sqlite3_table_column_metadata(conn_.handle(), "main", CONTACT_NAMES_TABLE, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_ERROR) throw DbError(sqlite3_errmsg(conn_.handle()));
    contact_names_ = rc == SQLITE_OK;
  }
  return *contact_names_;
}

const SearchIndexes::Found& SearchIndexes::found() {
  if (found_) return *found_;
  // One read of the schema table for all four names. A pair is usable when two entries carry
  // its names.
  Statement st(conn_, "SELECT name FROM sqlite_master WHERE name IN (?, ?, ?, ?)");
  st.bind(1, MESSAGES_INDEX)
      .bind(2, MESSAGES_NUL_INDEX)
      .bind(3, CHATS_INDEX)
      .bind(4, CHATS_NUL_INDEX);
  int messages = 0, chats = 0;
  while (st.step()) {
    const std::string name = st.text(0).value_or("");
    if (name == MESSAGES_INDEX || name == MESSAGES_NUL_INDEX)
      ++messages;
    else
      ++chats;
  }
  found_ = Found{.messages = messages == 2, .chats = chats == 2};
  return *found_;
}

std::optional<std::string> trigram_query(std::string_view like_pattern, size_t max_pattern_bytes) {
  if (like_pattern.size() > max_pattern_bytes) return std::nullopt;
  // What follows a NUL is left out of the index query: it can only narrow the candidates
  // further, and the exact condition still applies it.
  like_pattern = like_pattern.substr(0, like_pattern.find('\0'));
  std::string query;
  size_t start = 0;
  while (start <= like_pattern.size()) {
    size_t end = like_pattern.find_first_of("%_", start);
    if (end == std::string_view::npos) end = like_pattern.size();
    const std::string_view run = like_pattern.substr(start, end - start);
    if (characters(run) >= TRIGRAM) {
      if (!query.empty()) query += ' ';
      query += '"';
      for (char c : run) {
        query += c;
        if (c == '"') query += '"';
      }
      query += '"';
    }
    start = end + 1;
  }
  if (query.empty()) return std::nullopt;
  return query;
}

std::optional<std::string> trigram_query_on(const Connection& conn, std::string_view like_pattern) {
  const int limit = sqlite3_limit(conn.handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  return trigram_query(like_pattern, static_cast<size_t>(limit));
}

}  // namespace store
