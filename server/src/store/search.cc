#include "store/search.h"

#include <sqlite3.h>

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

}  // namespace

bool has_index(const Connection& conn, const char* name) {
  Statement st(conn, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  st.bind(1, name);
  return st.step();
}

std::optional<std::string> trigram_query(std::string_view like_pattern,
                                         size_t max_pattern_bytes) {
  if (like_pattern.size() > max_pattern_bytes) return std::nullopt;
  // LIKE reads its pattern as a C string: whatever follows a NUL constrains nothing, so it
  // must not constrain the candidates either.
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

std::optional<std::string> trigram_query_on(const Connection& conn,
                                            std::string_view like_pattern) {
  const int limit = sqlite3_limit(conn.handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  return trigram_query(like_pattern, static_cast<size_t>(limit));
}

}  // namespace store
