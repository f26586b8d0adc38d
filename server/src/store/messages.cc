#include "store/messages.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <variant>
#include <vector>

#include "store/render.h"
#include "store/rows.h"
#include "store/search.h"

namespace store {
namespace {

bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

// The newest message sent by ? or in the chat ?. As a single condition "sender = ? OR
// chats.jid = ?", the engine walks all messages newest first until one matches, which for a
// contact who last wrote long ago is most of the history. Instead each side takes its newest
// row from its own index, (sender, timestamp) or (chat_jid, timestamp), and the newer of the
// two wins; on the joined rows chats.jid = ? is messages.chat_jid = ?. Among messages with
// the same timestamp the walk met the highest rowid first, so rowid DESC keeps that answer.
const std::string LAST_INTERACTION =
    std::string("SELECT ") + MESSAGE_COLUMNS + MESSAGES_WITH_CHATS +
    " WHERE messages.rowid IN ("
    "SELECT rowid FROM (SELECT messages.rowid" +
    MESSAGES_WITH_CHATS +
    " WHERE messages.sender = ? ORDER BY messages.timestamp DESC, messages.rowid DESC LIMIT 1)"
    " UNION ALL "
    "SELECT rowid FROM (SELECT messages.rowid" +
    MESSAGES_WITH_CHATS +
    " WHERE messages.chat_jid = ? ORDER BY messages.timestamp DESC, messages.rowid DESC LIMIT 1))"
    " ORDER BY messages.timestamp DESC, messages.rowid DESC LIMIT 1";

// The bound value for a date filter; a text the reader refuses fails the call.
std::string date_bound(const std::string& which, const std::string& text) {
  std::optional<DateTime> t = parse_iso8601(text);
  if (!t)
    throw std::runtime_error("Invalid date format for '" + which + "': " + text +
                             ". Please use ISO-8601 format.");
  return bound_value(*t);
}

std::vector<Message> read_messages(Statement& st) {
  std::vector<Message> out;
  while (st.step()) out.push_back(_read_message_row(st));
  return out;
}

// get_message_context's reporting around a lookup on a connection that is already open.
MessageContext context_reported(const sys::Sys& s, const Connection& conn,
                                const std::string& message_id, std::int64_t before,
                                std::int64_t after) {
  try {
    return get_message_context_on(conn, message_id, before, after);
  } catch (const DbError& e) {
    log_db_error(s, e);
    throw;
  }
}

// The order of list_messages' results. The plain statement asks for timestamp DESC only and
// gets it from walking a timestamp index (by itself, or after the chat or the sender) from
// the newest entry down, which meets equal timestamps highest rowid first; every other form
// of the search asks for that tie order explicitly.
constexpr char NEWEST_FIRST[] = " ORDER BY messages.timestamp DESC, messages.rowid DESC";

constexpr char TEXT_CONDITION[] = "LOWER(messages.content) LIKE LOWER(?)";

using Value = std::variant<std::string, std::int64_t>;

// One statement's text and the values of its parameters, in order.
struct Query {
  std::string sql;
  std::vector<Value> values;

  // The rows of the statement, run on `conn`.
  std::vector<Message> messages(const Connection& conn) const {
    Statement st(conn, sql);
    int index = 1;
    for (const auto& v : values) std::visit([&](const auto& x) { st.bind(index++, x); }, v);
    return read_messages(st);
  }
};

// What a search asks of the messages: the conditions that an index of messages serves, with
// their values in order, and the text's pattern.
struct Filters {
  std::vector<std::string> conditions;
  std::vector<std::string> values;
  std::optional<std::string> pattern;
};

// The filters of the arguments that are given; a date the reader refuses fails the call,
// `after` before `before`.
Filters filters_of(const ListMessagesArgs& a) {
  Filters f;
  if (given(a.after)) {
    f.conditions.push_back("messages.timestamp > ?");
    f.values.push_back(date_bound("after", *a.after));
  }
  if (given(a.before)) {
    f.conditions.push_back("messages.timestamp < ?");
    f.values.push_back(date_bound("before", *a.before));
  }
  if (given(a.sender_phone_number)) {
    f.conditions.push_back("messages.sender = ?");
    f.values.push_back(*a.sender_phone_number);
  }
  if (given(a.chat_jid)) {
    f.conditions.push_back("messages.chat_jid = ?");
    f.values.push_back(*a.chat_jid);
  }
  if (given(a.query)) f.pattern = "%" + *a.query + "%";
  return f;
}

// The row where a walk stops: its timestamp and rowid.
struct Stop {
  Value timestamp;
  std::int64_t rowid;
};

// Today's statement: every condition, newest first, the page. Narrowed by the index (the
// index query `match`), or ending at the row `stop` of the full order, it asks for that order
// explicitly.
Query page_query(const Filters& f, const std::optional<std::string>& match,
                 const std::optional<Stop>& stop, std::int64_t limit, std::int64_t skip) {
  Query q{std::string("SELECT ") + MESSAGE_COLUMNS + MESSAGES_WITH_CHATS, {}};
  std::vector<std::string> conditions = f.conditions;
  for (const std::string& v : f.values) q.values.push_back(v);
  if (f.pattern) {
    conditions.push_back(TEXT_CONDITION);
    q.values.push_back(*f.pattern);
  }
  // The index only narrows the candidates; the LIKE above still decides each row.
  if (match) {
    conditions.push_back(
        std::string("(messages.rowid IN (SELECT rowid FROM messages_fts WHERE messages_fts"
                    " MATCH ?) OR messages.rowid IN (") +
        MESSAGES_WITH_NUL + "))");
    q.values.push_back(*match);
  }
  // Rows up to `stop` in the full order; the first comparison bounds the walk of the
  // timestamp index, the second settles the rows of the stop's own timestamp.
  if (stop) {
    conditions.push_back(
        "messages.timestamp >= ? AND (messages.timestamp > ? OR messages.rowid >= ?)");
    q.values.push_back(stop->timestamp);
    q.values.push_back(stop->timestamp);
    q.values.push_back(stop->rowid);
  }
  for (size_t i = 0; i < conditions.size(); ++i)
    q.sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  q.sql +=
      match || stop ? std::string(NEWEST_FIRST) : std::string(" ORDER BY messages.timestamp DESC");
  q.sql += " LIMIT ? OFFSET ?";
  q.values.push_back(limit);
  q.values.push_back(skip);
  return q;
}

// Where the walk in front of the index ends.
struct Walk {
  // False when the walk's last row has a timestamp that cannot be bound as it is ordered:
  // then there is no walk, and the index finds every row.
  bool possible = true;
  // Nothing when fewer rows than the bound pass the filters: the walk is then today's
  // statement itself.
  std::optional<Stop> stop;
};

// The walk's last row: the bound-th newest that passes the filters, read from the index that
// serves them without touching the rows.
Walk walk_of(const Connection& conn, const Filters& f) {
  std::string last = "SELECT messages.timestamp, messages.rowid FROM messages";
  for (size_t i = 0; i < f.conditions.size(); ++i)
    last += (i == 0 ? " WHERE " : " AND ") + f.conditions[i];
  last += std::string(NEWEST_FIRST) + " LIMIT 1 OFFSET ?";
  Statement probe(conn, last);
  int index = 1;
  for (const std::string& v : f.values) probe.bind(index++, v);
  probe.bind(index, search_walk_rows(MESSAGES_INDEX) - 1);
  Walk walk;
  if (!probe.step()) return walk;
  const StoredValue t = probe.value(0);
  const std::int64_t rowid = std::get<std::int64_t>(probe.value(1));
  if (const auto* text = std::get_if<std::string>(&t))
    walk.stop = Stop{*text, rowid};
  else if (const auto* n = std::get_if<std::int64_t>(&t))
    walk.stop = Stop{*n, rowid};
  else
    walk.possible = false;
  return walk;
}

// The page of matches, newest first. A text the trigram index can serve is first looked for
// among the rows of a bounded walk in today's order, and the index finds only what the walk
// does not settle.
std::vector<Message> find_page(const Connection& conn, SearchIndexes& indexes, const Filters& f,
                               std::int64_t limit, std::int64_t offset) {
  std::optional<std::string> match;
  if (f.pattern && indexes.messages()) match = trigram_query_on(conn, *f.pattern);
  if (!match) return page_query(f, std::nullopt, std::nullopt, limit, offset).messages(conn);

  const Walk walk = walk_of(conn, f);
  std::vector<Message> hits;
  if (walk.possible) {
    // The text's matches among the walked rows come before every other match, so they are
    // the first rows of the full result; a full page settles it (a negative limit asks for
    // every row), and so does a walk that is today's statement itself.
    hits = page_query(f, std::nullopt, walk.stop, limit, offset).messages(conn);
    const auto got = static_cast<std::int64_t>(hits.size());
    if (!walk.stop || (limit >= 0 && got >= limit)) return hits;
  }
  // The rows found are the page's first; the index finds the rest. An offset below zero
  // counts as zero, as in the engine.
  const auto got = static_cast<std::int64_t>(hits.size());
  std::vector<Message> more = page_query(f, match, std::nullopt, limit < 0 ? -1 : limit - got,
                                         std::max<std::int64_t>(offset, 0) + got)
                                  .messages(conn);
  hits.insert(hits.end(), std::make_move_iterator(more.begin()),
              std::make_move_iterator(more.end()));
  return hits;
}

// Each hit with the messages around it in its chat, one neighbourhood after the other.
std::vector<Message> with_context(const sys::Sys& s, const Connection& conn,
                                  const std::vector<Message>& hits, std::int64_t before,
                                  std::int64_t after) {
  std::vector<Message> flat;
  for (const Message& hit : hits) {
    MessageContext ctx = context_reported(s, conn, hit.id, before, after);
    flat.insert(flat.end(), ctx.before.begin(), ctx.before.end());
    flat.push_back(std::move(ctx.message));
    flat.insert(flat.end(), ctx.after.begin(), ctx.after.end());
  }
  return flat;
}

}  // namespace

std::optional<std::string> list_messages(const sys::Sys& s, const ListMessagesArgs& a) {
  try {
    // The connection comes first: a store that cannot be opened is reported as such even
    // when a date is invalid too.
    Connection conn = open_store();
    const Filters filters = filters_of(a);
    const std::int64_t offset = page_offset(a.page, a.limit);
    // One look at the schema serves the search and every sender-name lookup of the call.
    SearchIndexes indexes(conn);
    std::vector<Message> shown = find_page(conn, indexes, filters, a.limit, offset);
    // The neighbourhoods and the sender names are read on this call's connection: a
    // connection per lookup cost more than the lookups themselves.
    if (a.include_context && !shown.empty())
      shown = with_context(s, conn, shown, a.context_before, a.context_after);
    return format_messages_list(s, shown, true, sender_names_for_call(s, conn, indexes));
  } catch (const DbError& e) {
    log_db_error(s, e);
    return std::nullopt;
  }
}

MessageContext get_message_context_on(const Connection& conn, const std::string& message_id,
                                      std::int64_t before, std::int64_t after) {
  MessageContext ctx;
  std::optional<std::string> chat_jid;
  std::optional<std::string> stored_timestamp;
  {
    Statement st(conn, std::string("SELECT ") + MESSAGE_COLUMNS + ", messages.chat_jid" +
                           MESSAGES_WITH_CHATS + " WHERE messages.id = ?");
    st.bind(1, message_id);
    if (!st.step()) throw std::runtime_error("Message with ID " + message_id + " not found");
    ctx.message = _read_message_row(st);
    stored_timestamp = st.text(0);
    chat_jid = st.text(8);
  }
  // Neighbours are compared with the target's stored text, not with its parsed value.
  Statement earlier(conn, std::string("SELECT ") + MESSAGE_COLUMNS + MESSAGES_WITH_CHATS +
                              " WHERE messages.chat_jid = ? AND messages.timestamp < ?"
                              " ORDER BY messages.timestamp DESC LIMIT ?");
  earlier.bind(1, chat_jid).bind(2, stored_timestamp).bind(3, before);
  ctx.before = read_messages(earlier);

  Statement later(conn, std::string("SELECT ") + MESSAGE_COLUMNS + MESSAGES_WITH_CHATS +
                            " WHERE messages.chat_jid = ? AND messages.timestamp > ?"
                            " ORDER BY messages.timestamp ASC LIMIT ?");
  later.bind(1, chat_jid).bind(2, stored_timestamp).bind(3, after);
  ctx.after = read_messages(later);
  return ctx;
}

MessageContext get_message_context(const sys::Sys& s, const std::string& message_id,
                                   std::int64_t before, std::int64_t after) {
  try {
    Connection conn = open_store();
    return get_message_context_on(conn, message_id, before, after);
  } catch (const DbError& e) {
    log_db_error(s, e);
    throw;
  }
}

std::optional<std::string> get_last_interaction(const sys::Sys& s, const std::string& jid) {
  try {
    Connection conn = open_store();
    Message m;
    {
      Statement st(conn, LAST_INTERACTION);
      st.bind(1, jid).bind(2, jid);
      if (!st.step()) return std::nullopt;
      m = _read_message_row(st);
    }
    SearchIndexes indexes(conn);
    return format_message(s, m, true, sender_names_for_call(s, conn, indexes));
  } catch (const DbError& e) {
    log_db_error(s, e);
    return std::nullopt;
  }
}

}  // namespace store
