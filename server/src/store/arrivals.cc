#include "store/arrivals.h"

#include <nlohmann/json.hpp>

#include "jid/jid.h"
#include "store/rows.h"
#include "store/search.h"
#include "sys/digest.h"

namespace store {
namespace {

bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

// The condition shared by every read, and its values after the two positions. Not the
// person's own (a flag stored as 0, empty or null), not an imported row (an ID the import
// gives, or a chat it created): history put in by hand is old news.
struct Where {
  std::string sql;
  std::vector<std::string> values;
};

bool has_table(const Connection& conn, const char* name) {
  Statement st(conn, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  st.bind(1, name);
  return st.step();
}

// The sender as an individual JID: a bare number as its user JID; in a chat with one person
// a message stored without a sender is that person's.
const std::string SENDER_JID =
    std::string(
        "(CASE WHEN COALESCE(messages.sender, '') = '' THEN"
        " (CASE WHEN messages.chat_jid LIKE '%@g.us' THEN '' ELSE messages.chat_jid END)"
        " WHEN instr(messages.sender, '@') > 0 THEN messages.sender"
        " ELSE messages.sender || '@") +
    std::string(jid::USER_SERVER) + "' END)";

Where where_of(const Connection& conn, const ArrivalFilters& f) {
  Where w;
  w.sql =
      " WHERE messages.rowid > ? AND messages.rowid <= ?"
      " AND (messages.is_from_me IS NULL OR messages.is_from_me = 0 OR messages.is_from_me = '')"
      " AND substr(messages.id, 1, 4) <> 'imp-'";
  if (has_table(conn, "imported_chats"))
    w.sql += " AND messages.chat_jid NOT IN (SELECT jid FROM imported_chats)";
  if (f.senders) {
    w.sql += " AND " + SENDER_JID + " IN (SELECT value FROM json_each(?))";
    w.values.push_back(nlohmann::json(*f.senders).dump());
  }
  if (given(f.chat_jid)) {
    w.sql += " AND messages.chat_jid = ?";
    w.values.push_back(*f.chat_jid);
  }
  if (given(f.sender_phone_number)) {
    w.sql += " AND messages.sender = ?";
    w.values.push_back(*f.sender_phone_number);
  }
  if (given(f.query)) {
    const std::string pattern = "%" + *f.query + "%";
    // The index only narrows the candidates, before any text is compared; the LIKE still
    // decides each row. A long query over long rows costs its LIKE only where every one of
    // its trigrams occurs.
    SearchIndexes indexes(conn);
    if (indexes.messages()) {
      if (auto match = trigram_query_on(conn, pattern)) {
        w.sql += std::string(" AND (messages.rowid IN (SELECT rowid FROM ") + MESSAGES_INDEX +
                 " WHERE " + MESSAGES_INDEX + " MATCH ?) OR messages.rowid IN (" +
                 MESSAGES_WITH_NUL + "))";
        w.values.push_back(*match);
      }
    }
    w.sql += " AND LOWER(messages.content) LIKE LOWER(?)";
    w.values.push_back(pattern);
  }
  return w;
}

int bind_all(Statement& st, const Where& w, std::int64_t after, std::int64_t head) {
  st.bind(1, after).bind(2, head);
  int index = 3;
  for (const auto& v : w.values) st.bind(index++, v);
  return index;
}

// The bytes of a row's texts, as the engine knows them without handing them out.
constexpr char ROW_BYTES[] =
    "(COALESCE(length(CAST(messages.content AS BLOB)), 0)"
    " + COALESCE(length(CAST(messages.sender AS BLOB)), 0)"
    " + COALESCE(length(CAST(chats.name AS BLOB)), 0)"
    " + COALESCE(length(CAST(chats.jid AS BLOB)), 0)"
    " + COALESCE(length(CAST(messages.id AS BLOB)), 0)"
    " + COALESCE(length(CAST(messages.media_type AS BLOB)), 0)"
    " + COALESCE(length(CAST(messages.timestamp AS BLOB)), 0))";

}  // namespace

std::int64_t arrivals_head(const Connection& conn) {
  Statement st(conn, "SELECT COALESCE(MAX(rowid), 0) FROM messages");
  st.step();
  auto v = st.value(0);
  return std::holds_alternative<std::int64_t>(v) ? std::get<std::int64_t>(v) : 0;
}

ArrivalPage arrivals_after(const Connection& conn, std::int64_t after, std::int64_t head,
                           const ArrivalFilters& filters, std::int64_t limit,
                           std::int64_t max_bytes) {
  const Where w = where_of(conn, filters);
  ArrivalPage page;
  page.last = after;
  // First the sizes alone, one past the limit to know whether more are there; then the rows
  // chosen, read whole.
  std::int64_t through = after;
  {
    Statement sizes(conn, std::string("SELECT messages.rowid, ") + ROW_BYTES + MESSAGES_WITH_CHATS +
                              w.sql + " ORDER BY messages.rowid LIMIT ?");
    sizes.bind(bind_all(sizes, w, after, head), limit + 1);
    std::int64_t count = 0, total = 0;
    bool stopped = false;
    while (sizes.step()) {
      const std::int64_t rowid = std::get<std::int64_t>(sizes.value(0));
      const StoredValue v = sizes.value(1);
      const std::int64_t cost =
          (std::holds_alternative<std::int64_t>(v) ? std::get<std::int64_t>(v) : 0) +
          ARRIVAL_OVERHEAD_BYTES;
      if (count == limit || (cost <= max_bytes && total + cost > max_bytes)) {
        stopped = true;
        break;
      }
      if (cost > max_bytes) {
        page.skipped = true;
      } else {
        total += cost;
        ++count;
      }
      through = rowid;
    }
    page.more = stopped;
  }
  page.last = through;
  if (through == after) return page;
  Statement st(conn, std::string("SELECT messages.rowid, ") + MESSAGE_COLUMNS +
                         MESSAGES_WITH_CHATS + w.sql + " AND " + ROW_BYTES + " <= ?" +
                         " ORDER BY messages.rowid");
  st.bind(bind_all(st, w, after, through), max_bytes - ARRIVAL_OVERHEAD_BYTES);
  while (st.step()) {
    auto rowid = st.value(0);
    page.rows.push_back({std::get<std::int64_t>(rowid), _read_message_row(st, 1)});
  }
  return page;
}

std::optional<std::int64_t> nth_newest_arrival(const Connection& conn, std::int64_t after,
                                               std::int64_t head, const ArrivalFilters& filters,
                                               std::int64_t n) {
  const Where w = where_of(conn, filters);
  Statement st(conn, std::string("SELECT messages.rowid") + MESSAGES_WITH_CHATS + w.sql +
                         " ORDER BY messages.rowid DESC LIMIT 1 OFFSET ?");
  st.bind(bind_all(st, w, after, head), n);
  if (!st.step()) return std::nullopt;
  return std::get<std::int64_t>(st.value(0));
}

std::string store_identity(const Connection& conn) {
  if (!has_table(conn, "store_meta")) return "-";
  Statement id(conn, "SELECT value FROM store_meta WHERE key = 'store_id'");
  if (!id.step()) return "-";
  return id.text(0).value_or("-");
}

std::string fingerprint_of(const std::string& identity, std::int64_t rowid,
                           const std::string& chat_jid, const std::string& id) {
  return sys::sha256_hex(identity + '\n' + std::to_string(rowid) + '\n' + chat_jid + '\n' + id)
      .substr(0, 16);
}

std::string arrivals_fingerprint(const Connection& conn, const std::string& identity,
                                 std::int64_t position) {
  Statement row(conn,
                "SELECT rowid, chat_jid, id FROM messages WHERE rowid <= ?"
                " ORDER BY rowid DESC LIMIT 1");
  row.bind(1, position);
  if (!row.step()) return fingerprint_of(identity, 0, "", "");
  return fingerprint_of(identity, std::get<std::int64_t>(row.value(0)), row.text(1).value_or(""),
                        row.text(2).value_or(""));
}

}  // namespace store
