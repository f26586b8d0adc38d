#include "store/arrivals.h"

#include "store/rows.h"

namespace store {
namespace {

bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

// The condition shared by both reads, and its values after the two positions. Not the
// person's own (a flag stored as 0, empty or null), not an imported row (an ID the import
// gives, or a chat it created): history put in by hand is old news.
struct Where {
  std::string sql;
  std::vector<std::string> values;
};

bool has_imported_chats(const Connection& conn) {
  Statement st(conn,
               "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'imported_chats'");
  return st.step();
}

Where where_of(const Connection& conn, const ArrivalFilters& f) {
  Where w;
  w.sql =
      " WHERE messages.rowid > ? AND messages.rowid <= ?"
      " AND (messages.is_from_me IS NULL OR messages.is_from_me = 0 OR messages.is_from_me = '')"
      " AND substr(messages.id, 1, 4) <> 'imp-'";
  if (has_imported_chats(conn))
    w.sql += " AND messages.chat_jid NOT IN (SELECT jid FROM imported_chats)";
  if (given(f.chat_jid)) {
    w.sql += " AND messages.chat_jid = ?";
    w.values.push_back(*f.chat_jid);
  }
  if (given(f.sender_phone_number)) {
    w.sql += " AND messages.sender = ?";
    w.values.push_back(*f.sender_phone_number);
  }
  if (given(f.query)) {
    w.sql += " AND LOWER(messages.content) LIKE LOWER(?)";
    w.values.push_back("%" + *f.query + "%");
  }
  return w;
}

void bind_all(Statement& st, const Where& w, std::int64_t after, std::int64_t head) {
  st.bind(1, after).bind(2, head);
  int index = 3;
  for (const auto& v : w.values) st.bind(index++, v);
}

}  // namespace

std::int64_t arrivals_head(const Connection& conn) {
  Statement st(conn, "SELECT COALESCE(MAX(rowid), 0) FROM messages");
  st.step();
  auto v = st.value(0);
  return std::holds_alternative<std::int64_t>(v) ? std::get<std::int64_t>(v) : 0;
}

std::vector<Arrival> arrivals_after(const Connection& conn, std::int64_t after, std::int64_t head,
                                    const ArrivalFilters& filters, std::int64_t limit) {
  const Where w = where_of(conn, filters);
  Statement st(conn, std::string("SELECT messages.rowid, ") + MESSAGE_COLUMNS +
                         MESSAGES_WITH_CHATS + w.sql + " ORDER BY messages.rowid LIMIT ?");
  bind_all(st, w, after, head);
  st.bind(static_cast<int>(w.values.size()) + 3, limit);
  std::vector<Arrival> out;
  while (st.step()) {
    auto rowid = st.value(0);
    out.push_back({std::get<std::int64_t>(rowid), _read_message_row(st, 1)});
  }
  return out;
}

std::optional<std::int64_t> nth_newest_arrival(const Connection& conn, std::int64_t after,
                                               std::int64_t head, const ArrivalFilters& filters,
                                               std::int64_t n) {
  const Where w = where_of(conn, filters);
  Statement st(conn, std::string("SELECT messages.rowid") + MESSAGES_WITH_CHATS + w.sql +
                         " ORDER BY messages.rowid DESC LIMIT 1 OFFSET ?");
  bind_all(st, w, after, head);
  st.bind(static_cast<int>(w.values.size()) + 3, n);
  if (!st.step()) return std::nullopt;
  return std::get<std::int64_t>(st.value(0));
}

}  // namespace store
