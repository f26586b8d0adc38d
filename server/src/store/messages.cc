#include "store/messages.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "store/render.h"
#include "store/rows.h"
#include "store/search.h"

namespace store {
namespace {

bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

// A date filter's moment; a text the reader refuses fails the call.
DateTime date_bound(const std::string& which, const std::string& text) {
  std::optional<DateTime> t = parse_iso8601(text);
  if (!t)
    throw std::runtime_error("Invalid date format for '" + which + "': " + text +
                             ". Please use ISO-8601 format.");
  return *t;
}

// The message columns, then the row's rowid.
const std::string ROW_COLUMNS = std::string(MESSAGE_COLUMNS) + ", messages.rowid";

// A message with its place in the two orders: the stored text (the indexes' order) and the
// moment it names.
struct Row {
  Message message;
  std::string stored;
  std::int64_t rowid = 0;
  std::int64_t instant = 0;
};

std::vector<Row> read_rows(Statement& st) {
  std::vector<Row> out;
  while (st.step()) {
    Row r;
    r.message = _read_message_row(st);
    r.stored = st.text(0).value_or("");
    r.rowid = std::get<std::int64_t>(st.value(8));
    r.instant = instant_us(r.message.timestamp);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Message> messages_of(std::vector<Row>&& rows) {
  std::vector<Message> out;
  out.reserve(rows.size());
  for (Row& r : rows) out.push_back(std::move(r.message));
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
constexpr char OLDEST_FIRST[] = " ORDER BY messages.timestamp ASC, messages.rowid ASC";

constexpr char TEXT_CONDITION[] = "LOWER(messages.content) LIKE LOWER(?)";

using Value = std::variant<std::string, std::int64_t>;

void bind_all(Statement& st, const std::vector<Value>& values, int& index) {
  for (const auto& v : values) std::visit([&](const auto& x) { st.bind(index++, x); }, v);
}

// One statement's text and the values of its parameters, in order.
struct Query {
  std::string sql;
  std::vector<Value> values;

  // The rows of the statement, run on `conn`.
  std::vector<Row> rows(const Connection& conn) const {
    Statement st(conn, sql);
    int index = 1;
    bind_all(st, values, index);
    return read_rows(st);
  }
};

// What a search asks of the messages: the conditions on the messages' own columns, with their
// values in order, the text's pattern, and the direction of the stored texts' order.
struct Filters {
  std::vector<std::string> conditions;
  std::vector<Value> values;
  std::optional<std::string> pattern;
  bool oldest_first = false;

  void add(std::string condition, Value value) {
    conditions.push_back(std::move(condition));
    values.push_back(std::move(value));
  }
};

constexpr char INSTANT_OF_TIMESTAMP[] = "instant_us(messages.timestamp)";

// Only messages later (`later`) or earlier than `t`. A bound with an offset (or Z) names a
// moment, and is compared with each message's moment; the whole dates around it bound the
// stored texts first, so that the timestamp index still finds the rows. A bound without an
// offset is a wall-clock time, as a person means "Sunday evening", and is compared with the
// stored wall-clock texts.
void add_bound(Filters& f, const DateTime& t, bool later) {
  if (!t.offset_us) {
    f.add(later ? "messages.timestamp > ?" : "messages.timestamp < ?", bound_value(t));
    return;
  }
  const std::int64_t m = instant_us(t);
  if (later) {
    f.add("messages.timestamp >= ?", from_text(m));
    f.add(std::string(INSTANT_OF_TIMESTAMP) + " > ?", m);
  } else {
    f.add("messages.timestamp < ?", until_text(m));
    f.add(std::string(INSTANT_OF_TIMESTAMP) + " < ?", m);
  }
}

// The filters of the arguments that are given; a date the reader refuses fails the call,
// `after` before `before`.
Filters filters_of(const ListMessagesArgs& a) {
  Filters f;
  std::optional<DateTime> after, before;
  if (given(a.after)) after = date_bound("after", *a.after);
  if (given(a.before)) before = date_bound("before", *a.before);
  if (after) add_bound(f, *after, true);
  if (before) add_bound(f, *before, false);
  if (given(a.sender_phone_number)) f.add("messages.sender = ?", *a.sender_phone_number);
  if (given(a.chat_jid)) f.add("messages.chat_jid = ?", *a.chat_jid);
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
  Query q{"SELECT " + ROW_COLUMNS + MESSAGES_WITH_CHATS, f.values};
  std::vector<std::string> conditions = f.conditions;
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
  q.sql += f.oldest_first  ? std::string(OLDEST_FIRST)
           : match || stop ? std::string(NEWEST_FIRST)
                           : std::string(" ORDER BY messages.timestamp DESC");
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
  bind_all(probe, f.values, index);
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

// The page of matches in the order of their stored texts, newest first. A text the trigram
// index can serve is first looked for among the rows of a bounded walk in today's order, and
// the index finds only what the walk does not settle.
std::vector<Row> find_page(const Connection& conn, SearchIndexes& indexes, const Filters& f,
                           std::int64_t limit, std::int64_t offset) {
  std::optional<std::string> match;
  if (f.pattern && indexes.messages()) match = trigram_query_on(conn, *f.pattern);
  if (!match || f.oldest_first)
    return page_query(f, std::nullopt, std::nullopt, limit, offset).rows(conn);

  const Walk walk = walk_of(conn, f);
  std::vector<Row> hits;
  if (walk.possible) {
    // The text's matches among the walked rows come before every other match, so they are
    // the first rows of the full result; a full page settles it (a negative limit asks for
    // every row), and so does a walk that is today's statement itself.
    hits = page_query(f, std::nullopt, walk.stop, limit, offset).rows(conn);
    const auto got = static_cast<std::int64_t>(hits.size());
    if (!walk.stop || (limit >= 0 && got >= limit)) return hits;
  }
  // The rows found are the page's first; the index finds the rest. An offset below zero
  // counts as zero, as in the engine.
  const auto got = static_cast<std::int64_t>(hits.size());
  std::vector<Row> more = page_query(f, match, std::nullopt, limit < 0 ? -1 : limit - got,
                                     std::max<std::int64_t>(offset, 0) + got)
                              .rows(conn);
  hits.insert(hits.end(), std::make_move_iterator(more.begin()),
              std::make_move_iterator(more.end()));
  return hits;
}

// Whether a row past `last` in the stored texts' order, with a text within the bounds of
// `moment` (see from_text), names a moment at least as far along the order as `moment`: then
// it may belong before rows already found.
bool displaced(const Connection& conn, const Filters& f, const Row& last, std::int64_t moment) {
  std::string sql = "SELECT 1 FROM messages WHERE ";
  for (const std::string& c : f.conditions) sql += c + " AND ";
  sql += f.oldest_first
             ? "messages.timestamp < ? AND (messages.timestamp > ? OR (messages.timestamp = ?"
               " AND messages.rowid > ?)) AND " +
                   std::string(INSTANT_OF_TIMESTAMP) + " <= ?"
             : "messages.timestamp >= ? AND (messages.timestamp < ? OR (messages.timestamp = ?"
               " AND messages.rowid < ?)) AND " +
                   std::string(INSTANT_OF_TIMESTAMP) + " >= ?";
  sql += " LIMIT 1";
  Statement st(conn, sql);
  int index = 1;
  bind_all(st, f.values, index);
  st.bind(index, f.oldest_first ? until_text(moment) : from_text(moment))
      .bind(index + 1, last.stored)
      .bind(index + 2, last.stored)
      .bind(index + 3, last.rowid)
      .bind(index + 4, moment);
  return st.step();
}

// The page of matches in the order of the moments they name (newest first, or oldest first),
// equal moments by rowid. The indexes give the order of the stored texts, which is the same
// wherever the texts carry one offset; where offsets differ, a text can name a moment up to
// a day away from its wall-clock time. So the rows up to the page's end are found in text
// order, and only when a row beyond them could name a moment among theirs (one look at the
// index, no rows read) are all rows within a day of their last moment read and sorted.
std::vector<Row> page_by_instant(const Connection& conn, SearchIndexes& indexes, const Filters& f,
                                 std::int64_t limit, std::int64_t offset) {
  offset = std::max<std::int64_t>(offset, 0);
  const std::int64_t n = limit < 0 ? -1 : (offset > INT64_MAX - limit ? INT64_MAX : offset + limit);
  std::vector<Row> rows = find_page(conn, indexes, f, n, 0);
  if (n > 0 && static_cast<std::int64_t>(rows.size()) == n) {
    std::int64_t edge = rows.front().instant;
    for (const Row& r : rows)
      edge = f.oldest_first ? std::max(edge, r.instant) : std::min(edge, r.instant);
    if (displaced(conn, f, rows.back(), edge)) {
      Filters wider = f;
      if (f.oldest_first)
        wider.add("messages.timestamp < ?", until_text(edge));
      else
        wider.add("messages.timestamp >= ?", from_text(edge));
      rows = find_page(conn, indexes, wider, -1, 0);
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    if (a.instant != b.instant)
      return f.oldest_first ? a.instant < b.instant : a.instant > b.instant;
    return f.oldest_first ? a.rowid < b.rowid : a.rowid > b.rowid;
  });
  const auto size = static_cast<std::int64_t>(rows.size());
  const std::int64_t begin = std::min(offset, size);
  const std::int64_t end = limit < 0 ? size : std::min(size, begin + limit);
  return {std::make_move_iterator(rows.begin() + begin),
          std::make_move_iterator(rows.begin() + end)};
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
    std::vector<Message> shown =
        messages_of(page_by_instant(conn, indexes, filters, a.limit, offset));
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
  {
    Statement st(conn, std::string("SELECT ") + MESSAGE_COLUMNS + ", messages.chat_jid" +
                           MESSAGES_WITH_CHATS + " WHERE messages.id = ?");
    st.bind(1, message_id);
    if (!st.step()) throw std::runtime_error("Message with ID " + message_id + " not found");
    ctx.message = _read_message_row(st);
    chat_jid = st.text(8);
  }
  // The neighbours are the messages of the chat nearest to the target's moment on each side;
  // those of the very same moment are on neither.
  SearchIndexes none(conn);
  const std::int64_t m = instant_us(ctx.message.timestamp);
  for (const bool later : {false, true}) {
    Filters f;
    f.oldest_first = later;
    f.add("messages.chat_jid = ?", chat_jid.value_or(""));
    if (later) {
      f.add("messages.timestamp >= ?", from_text(m));
      f.add(std::string(INSTANT_OF_TIMESTAMP) + " > ?", m);
    } else {
      f.add("messages.timestamp < ?", until_text(m));
      f.add(std::string(INSTANT_OF_TIMESTAMP) + " < ?", m);
    }
    (later ? ctx.after : ctx.before) =
        messages_of(page_by_instant(conn, none, f, later ? after : before, 0));
  }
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
    SearchIndexes indexes(conn);
    // As one condition "sender = ? OR chats.jid = ?", the engine walks all messages newest
    // first until one matches, which for a contact who last wrote long ago is most of the
    // history. Instead each side takes its newest row from its own index, (sender, timestamp)
    // or (chat_jid, timestamp), and the later of the two wins; on the joined rows chats.jid =
    // ? is messages.chat_jid = ?.
    // Equal moments go to the later row, as everywhere.
    std::optional<Row> newest;
    for (const char* condition : {"messages.sender = ?", "messages.chat_jid = ?"}) {
      Filters f;
      f.add(condition, jid);
      std::vector<Row> one = page_by_instant(conn, indexes, f, 1, 0);
      if (one.empty()) continue;
      if (!newest ||
          std::pair(one[0].instant, one[0].rowid) > std::pair(newest->instant, newest->rowid))
        newest = std::move(one[0]);
    }
    if (!newest) return std::nullopt;
    return format_message(s, newest->message, true, sender_names_for_call(s, conn, indexes));
  } catch (const DbError& e) {
    log_db_error(s, e);
    return std::nullopt;
  }
}

}  // namespace store
