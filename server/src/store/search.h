#pragma once
// Whether a LIKE search can be narrowed by the store's trigram indexes (messages_fts over
// messages.content, chats_fts over chats.jid and chats.name), and the index query that does
// it. The indexes are optional: a store written before them, or a pattern they cannot serve,
// is searched by the plain LIKE statement, which is also always applied after the index.
#include <optional>
#include <string>
#include <string_view>

#include "store/db.h"

namespace store {

// The index tables, as the schema names them.
inline constexpr char MESSAGES_INDEX[] = "messages_fts";
inline constexpr char CHATS_INDEX[] = "chats_fts";

// Whether the store open on `conn` has the index table `name`. Asked on every call: a bridge
// may add the index to a store at any moment, and nothing is kept between calls.
bool has_index(const Connection& conn, const char* name);

// The full-text query that finds at least every row whose text matches `like_pattern` under
// SQLite's LIKE without ESCAPE ('%' and '_' are wildcards, ASCII case folded): one quoted
// trigram phrase per run of three or more characters between wildcards. Nothing when the
// pattern has no such run, or when it is longer than `max_pattern_bytes` (LIKE itself then
// fails, and must be left to fail). Only the part before a NUL counts, as for LIKE.
std::optional<std::string> trigram_query(std::string_view like_pattern,
                                         size_t max_pattern_bytes);

// trigram_query for a LIKE pattern run on `conn`, with that connection's pattern limit.
std::optional<std::string> trigram_query_on(const Connection& conn, std::string_view like_pattern);

}  // namespace store
