#include "store/messages.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <set>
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

// The current row's place in the two orders, its message left empty but for its time: a row
// read past a page is mostly passed over, and building its message cost more than the look.
Row read_place(const Statement& st) {
  Row r;
  std::optional<std::string> stored = st.text(0);
  if (!stored) throw std::runtime_error("Invalid isoformat string: null");
  r.message.timestamp = parse_stored_timestamp(*stored);
  r.stored = std::move(*stored);
  r.rowid = std::get<std::int64_t>(st.value(8));
  r.instant = instant_us(r.message.timestamp);
  return r;
}

// The current row of `st`, in ROW_COLUMNS.
Row read_row(const Statement& st) {
  Row r;
  r.message = _read_message_row(st);
  r.stored = st.text(0).value_or("");
  r.rowid = std::get<std::int64_t>(st.value(8));
  r.instant = instant_us(r.message.timestamp);
  return r;
}

std::vector<Row> read_rows(Statement& st) {
  std::vector<Row> out;
  while (st.step()) out.push_back(read_row(st));
  return out;
}

std::vector<Message> messages_of(std::vector<Row>&& rows) {
  std::vector<Message> out;
  out.reserve(rows.size());
  for (Row& r : rows) out.push_back(std::move(r.message));
  return out;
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
};

// The statements of one call, each prepared once: a list with context runs the same few
// statements for every hit, and preparing them cost more than running them.
class Prepared {
 public:
  explicit Prepared(const Connection& conn) : conn_(conn) {}
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  const Connection& conn() const { return conn_; }

  // The statement of `q`, with its values bound, ready for its first row. A statement
  // obtained before with the same text is started again, so the caller must be done with it.
  Statement& run(const Query& q) {
    auto same = std::find_if(statements_.begin(), statements_.end(),
                             [&](const auto& p) { return p.first == q.sql; });
    Statement* st = nullptr;
    if (same != statements_.end()) {
      st = same->second.get();
      st->reset();
    } else {
      statements_.emplace_back(q.sql, std::make_unique<Statement>(conn_, q.sql));
      st = statements_.back().second.get();
    }
    int index = 1;
    bind_all(*st, q.values, index);
    return *st;
  }

  // Every row of `q`.
  std::vector<Row> rows(const Query& q) { return read_rows(run(q)); }

 private:
  const Connection& conn_;
  std::vector<std::pair<std::string, std::unique_ptr<Statement>>> statements_;
};

constexpr char INSTANT_OF_TIMESTAMP[] = "instant_us(messages.timestamp)";

// One end of a range: the value, and whether the range excludes it.
template <typename T>
struct End {
  T value;
  bool strict = false;
};

// Keeps in `end` the tighter of two ends of the same side: the later lower end (`lower`) or
// the earlier upper end; of equal values the strict one.
template <typename T>
void tighten(std::optional<End<T>>& end, End<T> e, bool lower) {
  if (!end || (lower ? e.value > end->value : e.value < end->value) ||
      (e.value == end->value && e.strict))
    end = std::move(e);
}

// What a search asks of the messages: the conditions on the messages' own columns, with their
// values in order, the ranges of the stored texts and of the moments they name, the text's
// pattern, and the direction of the stored texts' order. Each range is kept as its tightest
// two ends, so that a statement names the timestamp at most once on each side: given two
// lower bounds on one column, the engine walks the index from one of them and tests the
// other on every row, which for a bound's whole days and a page's edge was every row between
// them.
struct Filters {
  std::vector<std::string> conditions;
  std::vector<Value> values;
  std::optional<End<std::string>> text_from, text_until;
  std::optional<End<std::int64_t>> instant_from, instant_until;
  std::optional<std::string> pattern;
  bool oldest_first = false;

  void add(std::string condition, Value value) {
    conditions.push_back(std::move(condition));
    values.push_back(std::move(value));
  }
  void add(std::string condition, Value first, Value second) {
    add(std::move(condition), std::move(first));
    values.push_back(std::move(second));
  }
  void texts_from(std::string text, bool strict) {
    tighten(text_from, {std::move(text), strict}, true);
  }
  void texts_until(std::string text, bool strict) {
    tighten(text_until, {std::move(text), strict}, false);
  }
  void instants_from(std::int64_t m, bool strict) { tighten(instant_from, {m, strict}, true); }
  void instants_until(std::int64_t m, bool strict) { tighten(instant_until, {m, strict}, false); }

  // Every condition, with its values in order: the texts' range first, which the indexes
  // serve, the moments last, so that a row's moment is computed only for rows that pass the
  // rest.
  std::pair<std::vector<std::string>, std::vector<Value>> terms() const {
    std::pair<std::vector<std::string>, std::vector<Value>> t;
    auto& [c, v] = t;
    if (text_from) {
      c.push_back(text_from->strict ? "messages.timestamp > ?" : "messages.timestamp >= ?");
      v.push_back(text_from->value);
    }
    if (text_until) {
      c.push_back(text_until->strict ? "messages.timestamp < ?" : "messages.timestamp <= ?");
      v.push_back(text_until->value);
    }
    c.insert(c.end(), conditions.begin(), conditions.end());
    v.insert(v.end(), values.begin(), values.end());
    if (instant_from) {
      c.push_back(std::string(INSTANT_OF_TIMESTAMP) + (instant_from->strict ? " > ?" : " >= ?"));
      v.push_back(instant_from->value);
    }
    if (instant_until) {
      c.push_back(std::string(INSTANT_OF_TIMESTAMP) + (instant_until->strict ? " < ?" : " <= ?"));
      v.push_back(instant_until->value);
    }
    return t;
  }
};

// Only messages later (`later`) or earlier than `t`. A bound with an offset (or Z) names a
// moment, and is compared with each message's moment; the whole dates around it bound the
// stored texts first, so that the timestamp index still finds the rows. A bound without an
// offset is a wall-clock time, as a person means "Sunday evening", and is compared with the
// stored wall-clock texts.
void add_bound(Filters& f, const DateTime& t, bool later) {
  if (!t.offset_us) {
    if (later)
      f.texts_from(bound_value(t), true);
    else
      f.texts_until(bound_value(t), true);
    return;
  }
  const std::int64_t m = instant_us(t);
  if (later) {
    f.texts_from(from_text(m), false);
    f.instants_from(m, true);
  } else {
    f.texts_until(until_text(m), true);
    f.instants_until(m, true);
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
  Filters g = f;
  // Rows up to `stop` in the full order; the bound bounds the walk of the timestamp index,
  // the condition settles the rows of the stop's own timestamp.
  if (stop) {
    if (const auto* text = std::get_if<std::string>(&stop->timestamp))
      g.texts_from(*text, false);
    else
      g.add("messages.timestamp >= ?", stop->timestamp);
    g.add("(messages.timestamp > ? OR messages.rowid >= ?)", stop->timestamp, stop->rowid);
  }
  auto [conditions, values] = g.terms();
  Query q{"SELECT " + ROW_COLUMNS + MESSAGES_WITH_CHATS, std::move(values)};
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
Walk walk_of(Prepared& p, const Filters& f) {
  const auto [conditions, values] = f.terms();
  std::string last = "SELECT messages.timestamp, messages.rowid FROM messages";
  for (size_t i = 0; i < conditions.size(); ++i)
    last += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  last += std::string(NEWEST_FIRST) + " LIMIT 1 OFFSET ?";
  Query q{std::move(last), values};
  q.values.push_back(search_walk_rows(MESSAGES_INDEX) - 1);
  Statement& probe = p.run(q);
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
std::vector<Row> find_page(Prepared& p, SearchIndexes& indexes, const Filters& f,
                           std::int64_t limit, std::int64_t offset) {
  std::optional<std::string> match;
  if (f.pattern && indexes.messages()) match = trigram_query_on(p.conn(), *f.pattern);
  if (!match || f.oldest_first)
    return p.rows(page_query(f, std::nullopt, std::nullopt, limit, offset));

  const Walk walk = walk_of(p, f);
  std::vector<Row> hits;
  if (walk.possible) {
    // The text's matches among the walked rows come before every other match, so they are
    // the first rows of the full result; a full page settles it (a negative limit asks for
    // every row), and so does a walk that is today's statement itself.
    hits = p.rows(page_query(f, std::nullopt, walk.stop, limit, offset));
    const auto got = static_cast<std::int64_t>(hits.size());
    if (!walk.stop || (limit >= 0 && got >= limit)) return hits;
  }
  // The rows found are the page's first; the index finds the rest. An offset below zero
  // counts as zero, as in the engine.
  const auto got = static_cast<std::int64_t>(hits.size());
  std::vector<Row> more = p.rows(page_query(f, match, std::nullopt, limit < 0 ? -1 : limit - got,
                                            std::max<std::int64_t>(offset, 0) + got));
  hits.insert(hits.end(), std::make_move_iterator(more.begin()),
              std::make_move_iterator(more.end()));
  return hits;
}

// The rows with these rowids, in pieces each well within the engine's limit of parameters.
std::vector<Row> rows_with_rowids(Prepared& p, const std::set<std::int64_t>& rowids) {
  std::vector<Row> rows;
  constexpr std::size_t PIECE = 500;
  std::vector<std::int64_t> all(rowids.begin(), rowids.end());
  for (std::size_t at = 0; at < all.size(); at += PIECE) {
    const std::size_t count = std::min(PIECE, all.size() - at);
    Query q{"SELECT " + ROW_COLUMNS + MESSAGES_WITH_CHATS + " WHERE messages.rowid IN (", {}};
    for (std::size_t k = 0; k < count; ++k) {
      q.sql += k == 0 ? "?" : ", ?";
      q.values.push_back(all[at + k]);
    }
    q.sql += ")";
    std::vector<Row> some = p.rows(q);
    rows.insert(rows.end(), std::make_move_iterator(some.begin()),
                std::make_move_iterator(some.end()));
  }
  return rows;
}

// Whether `r`, met past a full page in the stored texts' order, may still belong to it:
// its moment is at least as far along the order as `edge`, the page's farthest.
bool among(const Filters& f, const Row& r, std::int64_t edge) {
  return f.oldest_first ? r.instant <= edge : r.instant >= edge;
}

// The rows past `last` in the stored texts' order, within `window` of it, that may belong
// among a page whose farthest moment is `edge` (see among): first their rowids alone, from
// the index that serves the filters, then the rows themselves, which are seldom any (only
// where offsets differ). A statement that read the rows and joined their chats cost twice as
// much to prepare, for rows it then mostly did not return.
std::vector<Row> displaced(Prepared& p, const Filters& f, const std::string& window,
                           const std::string& last_stored, std::int64_t last_rowid,
                           std::int64_t edge) {
  Filters g = f;
  if (f.oldest_first) {
    g.texts_until(window, true);
    g.texts_from(last_stored, false);
    g.add("(messages.timestamp > ? OR messages.rowid > ?)", last_stored, last_rowid);
    g.instants_until(edge, false);
  } else {
    g.texts_from(window, false);
    g.texts_until(last_stored, false);
    g.add("(messages.timestamp < ? OR messages.rowid < ?)", last_stored, last_rowid);
    g.instants_from(edge, false);
  }
  auto [conditions, values] = g.terms();
  if (g.pattern) {
    conditions.push_back(TEXT_CONDITION);
    values.push_back(*g.pattern);
  }
  Query q{"SELECT messages.rowid FROM messages", std::move(values)};
  for (size_t i = 0; i < conditions.size(); ++i)
    q.sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  std::set<std::int64_t> found;
  Statement& st = p.run(q);
  while (st.step()) found.insert(std::get<std::int64_t>(st.value(0)));
  return rows_with_rowids(p, found);
}

// How many rows past a full page are read from the page's own statement before the rest of
// the window is left to a statement of its own: a neighbourhood's window within one chat
// usually ends within them, and a row costs far less than preparing a statement; a window
// over the whole history holds hundreds, which the index walks faster without the rows.
constexpr int MAX_ROWS_PAST_PAGE = 16;

// The page of matches in the order of the moments they name (newest first, or oldest first),
// equal moments by rowid. The indexes give the order of the stored texts, which is the same
// wherever the texts carry one offset; where offsets differ, a text can name a moment up to
// a day away from its wall-clock time. So the rows up to the page's end are found in text
// order, then those beyond it within the whole days of a day past its farthest moment (see
// from_text) that name a moment among theirs, which where offsets agree are none, and the
// two are sorted.
std::vector<Row> page_by_instant(Prepared& p, SearchIndexes& indexes, const Filters& f,
                                 std::int64_t limit, std::int64_t offset) {
  offset = std::max<std::int64_t>(offset, 0);
  const std::int64_t n = limit < 0 ? -1 : (offset > INT64_MAX - limit ? INT64_MAX : offset + limit);
  if (n == 0) return {};
  std::vector<Row> rows;
  auto edge_of = [&] {
    std::int64_t edge = rows.front().instant;
    for (const Row& r : rows)
      edge = f.oldest_first ? std::max(edge, r.instant) : std::min(edge, r.instant);
    return edge;
  };
  auto window_of = [&](std::int64_t edge) {
    return f.oldest_first ? until_text(edge) : from_text(edge);
  };
  const bool by_index = f.pattern && !f.oldest_first && indexes.messages();
  if (by_index) {
    rows = find_page(p, indexes, f, n, 0);
    if (static_cast<std::int64_t>(rows.size()) == n) {
      const std::int64_t edge = edge_of();
      const Row last = rows.back();
      std::vector<Row> more = displaced(p, f, window_of(edge), last.stored, last.rowid, edge);
      rows.insert(rows.end(), std::make_move_iterator(more.begin()),
                  std::make_move_iterator(more.end()));
    }
  } else {
    // The statement is read past the page, as far as the window or MAX_ROWS_PAST_PAGE rows.
    Statement& st = p.run(page_query(f, std::nullopt, std::nullopt, -1, 0));
    while ((n < 0 || static_cast<std::int64_t>(rows.size()) < n) && st.step())
      rows.push_back(read_row(st));
    if (static_cast<std::int64_t>(rows.size()) == n) {
      const std::int64_t edge = edge_of();
      const std::string window = window_of(edge);
      std::string last_stored = rows.back().stored;
      std::int64_t last_rowid = rows.back().rowid;
      bool settled = false;
      for (int past = 0; past < MAX_ROWS_PAST_PAGE; ++past) {
        if (!st.step()) {
          settled = true;
          break;
        }
        Row r = read_place(st);
        if (f.oldest_first ? r.stored >= window : r.stored < window) {
          settled = true;
          break;
        }
        last_stored = std::move(r.stored);
        last_rowid = r.rowid;
        if (among(f, r, edge)) rows.push_back(read_row(st));
      }
      if (!settled) {
        std::vector<Row> more = displaced(p, f, window, last_stored, last_rowid, edge);
        rows.insert(rows.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
      }
    }
  }
  std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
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

// A message whose neighbours are asked for: the message, its chat and its moment.
struct Target {
  Message message;
  std::string chat_jid;
  std::int64_t instant = 0;
};

Target target_of(Prepared& p, const std::string& message_id) {
  Statement& st = p.run(Query{std::string("SELECT ") + MESSAGE_COLUMNS + ", messages.chat_jid" +
                                  MESSAGES_WITH_CHATS + " WHERE messages.id = ?",
                              {message_id}});
  if (!st.step()) throw std::runtime_error("Message with ID " + message_id + " not found");
  Target t;
  t.message = _read_message_row(st);
  t.chat_jid = st.text(8).value_or("");
  t.instant = instant_us(t.message.timestamp);
  return t;
}

// The neighbours of `t`: the messages of its chat nearest to its moment on each side; those
// of the very same moment are on neither. Each side is a search of its own, which walks
// the whole days around the moment through the moment function.
void neighbours_by_search(Prepared& p, const Target& t, std::int64_t before, std::int64_t after,
                          MessageContext& ctx) {
  SearchIndexes none(p.conn());
  for (const bool later : {false, true}) {
    Filters f;
    f.oldest_first = later;
    f.add("messages.chat_jid = ?", t.chat_jid);
    if (later) {
      f.texts_from(from_text(t.instant), false);
      f.instants_from(t.instant, true);
    } else {
      f.texts_until(until_text(t.instant), true);
      f.instants_until(t.instant, true);
    }
    (later ? ctx.after : ctx.before) =
        messages_of(page_by_instant(p, none, f, later ? after : before, 0));
  }
}

// The moment a whole date's text names at its first instant, or nothing for the text past
// every four-digit year.
std::optional<std::int64_t> day_start(const std::string& date) {
  std::optional<DateTime> d = parse_iso8601(date);
  if (!d) return std::nullopt;
  return instant_us(*d);
}

constexpr std::int64_t US_PER_DAY = 86'400'000'000;

// A row of a chat's walk: its moment and rowid.
struct Place {
  std::int64_t instant;
  std::int64_t rowid;
  bool operator<(const Place& o) const {
    return std::pair(instant, rowid) < std::pair(o.instant, o.rowid);
  }
};

// The neighbourhoods of targets that share a chat, from one walk of the chat's index over the
// whole dates around all of them (from_text of the earliest to until_text of the latest),
// reading only each row's time and rowid. A target is settled when its nearest rows on each
// side lie where no row outside the walk can come between: before it, at or after the first
// moment a time earlier than the walk's first date can name (a day past that date's start);
// after it, at or before the last moment a time later than its last date can name. A
// neighbourhood of 20 hits in one busy chat searched each side on its own, and walked the
// same days through the moment function forty times. The rowids of the settled targets'
// neighbours go in `picked` (before, nearest first, then after, oldest first); nothing when
// a time in the walk is not in the store's form, whose text order past the walk says nothing.
std::optional<std::vector<std::pair<std::size_t, std::vector<std::int64_t>>>> walk_chat(
    Prepared& p, const std::vector<Target>& targets, const std::vector<std::size_t>& members,
    std::int64_t before, std::int64_t after, std::int64_t wider_us) {
  std::int64_t lo = targets[members.front()].instant, hi = lo;
  for (std::size_t i : members) {
    lo = std::min(lo, targets[i].instant);
    hi = std::max(hi, targets[i].instant);
  }
  const std::string low = from_text(lo - wider_us), high = until_text(hi + wider_us);
  const std::optional<std::int64_t> low_start = day_start(low), high_start = day_start(high);
  if (!low_start) return std::nullopt;
  Statement& st =
      p.run(Query{"SELECT messages.timestamp, messages.rowid FROM messages"
                  " WHERE messages.chat_jid = ? AND messages.timestamp >= ?"
                  " AND messages.timestamp < ?",
                  {targets[members.front()].chat_jid, low, high}});
  std::vector<Place> places;
  while (st.step()) {
    const std::optional<std::string_view> text = st.text_view(0);
    if (!text || !in_moment_form(*text)) return std::nullopt;
    // A time of the store's form that names no moment is in no neighbourhood.
    if (std::optional<DateTime> t = parse_iso8601(*text))
      places.push_back({instant_us(*t), std::get<std::int64_t>(st.value(1))});
  }
  std::sort(places.begin(), places.end());
  const std::int64_t first_outside_low = *low_start + US_PER_DAY;
  std::vector<std::pair<std::size_t, std::vector<std::int64_t>>> picked;
  for (std::size_t i : members) {
    const std::int64_t m = targets[i].instant;
    const auto lb = std::lower_bound(places.begin(), places.end(), Place{m, INT64_MIN});
    const auto ub = std::upper_bound(places.begin(), places.end(), Place{m, INT64_MAX});
    if (lb - places.begin() < before || places.end() - ub < after) continue;
    if (before > 0 && (lb - before)->instant < first_outside_low) continue;
    if (after > 0 && high_start && (ub + after - 1)->instant > *high_start - US_PER_DAY) continue;
    std::vector<std::int64_t> rows;
    for (auto it = lb; it != lb - before; --it) rows.push_back((it - 1)->rowid);
    for (auto it = ub; it != ub + after; ++it) rows.push_back(it->rowid);
    picked.emplace_back(i, std::move(rows));
  }
  return picked;
}

// The messages with these rowids, by rowid.
std::map<std::int64_t, Message> messages_by_rowid(Prepared& p,
                                                  const std::set<std::int64_t>& rowids) {
  std::map<std::int64_t, Message> out;
  for (Row& r : rows_with_rowids(p, rowids)) out.emplace(r.rowid, std::move(r.message));
  return out;
}

// The message with each ID and its neighbours, as get_message_context gives them.
std::vector<MessageContext> contexts_of(Prepared& p, const std::vector<std::string>& ids,
                                        std::int64_t before, std::int64_t after) {
  std::vector<Target> targets;
  targets.reserve(ids.size());
  for (const std::string& id : ids) targets.push_back(target_of(p, id));
  std::vector<MessageContext> out(targets.size());
  std::vector<bool> settled(targets.size(), false);
  if (before >= 0 && after >= 0) {
    std::map<std::string, std::vector<std::size_t>> by_chat;
    for (std::size_t i = 0; i < targets.size(); ++i) by_chat[targets[i].chat_jid].push_back(i);
    std::vector<std::pair<std::size_t, std::vector<std::int64_t>>> picked;
    // A quiet chat may not have a target's neighbours within the days around it: its walk
    // is tried once more over a week, and only what that leaves goes to the searches.
    for (const auto& [chat, all] : by_chat) {
      std::vector<std::size_t> members = all;
      for (const std::int64_t wider_us : {std::int64_t{0}, 3 * US_PER_DAY}) {
        if (members.empty()) break;
        std::optional<std::vector<std::pair<std::size_t, std::vector<std::int64_t>>>> some =
            walk_chat(p, targets, members, before, after, wider_us);
        if (!some) break;
        std::set<std::size_t> done;
        for (auto& one : *some) {
          done.insert(one.first);
          picked.push_back(std::move(one));
        }
        std::erase_if(members, [&](std::size_t i) { return done.count(i) > 0; });
      }
    }
    std::set<std::int64_t> wanted;
    for (const auto& [i, rows] : picked) wanted.insert(rows.begin(), rows.end());
    const std::map<std::int64_t, Message> found = messages_by_rowid(p, wanted);
    for (const auto& [i, rows] : picked) {
      // A row gone since the walk (a bridge may write between two statements) leaves the
      // target to the searches.
      if (!std::all_of(rows.begin(), rows.end(), [&](std::int64_t r) { return found.count(r); }))
        continue;
      for (std::size_t k = 0; k < rows.size(); ++k)
        (static_cast<std::int64_t>(k) < before ? out[i].before : out[i].after)
            .push_back(found.at(rows[k]));
      settled[i] = true;
    }
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!settled[i]) neighbours_by_search(p, targets[i], before, after, out[i]);
    out[i].message = std::move(targets[i].message);
  }
  return out;
}

// Each hit with the messages around it in its chat, one neighbourhood after the other.
std::vector<Message> with_context(const sys::Sys& s, Prepared& p, const std::vector<Message>& hits,
                                  std::int64_t before, std::int64_t after) {
  std::vector<std::string> ids;
  ids.reserve(hits.size());
  for (const Message& hit : hits) ids.push_back(hit.id);
  std::vector<MessageContext> contexts;
  try {
    contexts = contexts_of(p, ids, before, after);
  } catch (const DbError& e) {
    log_db_error(s, e);
    throw;
  }
  std::vector<Message> flat;
  for (MessageContext& ctx : contexts) {
    flat.insert(flat.end(), std::make_move_iterator(ctx.before.begin()),
                std::make_move_iterator(ctx.before.end()));
    flat.push_back(std::move(ctx.message));
    flat.insert(flat.end(), std::make_move_iterator(ctx.after.begin()),
                std::make_move_iterator(ctx.after.end()));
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
    Prepared p(conn);
    std::vector<Message> shown = messages_of(page_by_instant(p, indexes, filters, a.limit, offset));
    // The neighbourhoods and the sender names are read on this call's connection: a
    // connection per lookup cost more than the lookups themselves.
    if (a.include_context && !shown.empty())
      shown = with_context(s, p, shown, a.context_before, a.context_after);
    ImportedNames names(conn, indexes);
    for (Message& m : shown) names.fill(m);
    return format_messages_list(s, shown, true, sender_names_for_call(s, conn, indexes));
  } catch (const DbError& e) {
    log_db_error(s, e);
    return std::nullopt;
  }
}

MessageContext get_message_context_on(const Connection& conn, const std::string& message_id,
                                      std::int64_t before, std::int64_t after) {
  Prepared p(conn);
  MessageContext ctx = std::move(contexts_of(p, {message_id}, before, after).front());
  SearchIndexes indexes(conn);
  ImportedNames names(conn, indexes);
  names.fill(ctx.message);
  for (Message& m : ctx.before) names.fill(m);
  for (Message& m : ctx.after) names.fill(m);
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
    Prepared p(conn);
    std::optional<Row> newest;
    for (const char* condition : {"messages.sender = ?", "messages.chat_jid = ?"}) {
      Filters f;
      f.add(condition, jid);
      std::vector<Row> one = page_by_instant(p, indexes, f, 1, 0);
      if (one.empty()) continue;
      if (!newest ||
          std::pair(one[0].instant, one[0].rowid) > std::pair(newest->instant, newest->rowid))
        newest = std::move(one[0]);
    }
    if (!newest) return std::nullopt;
    ImportedNames(conn, indexes).fill(newest->message);
    return format_message(s, newest->message, true, sender_names_for_call(s, conn, indexes));
  } catch (const DbError& e) {
    log_db_error(s, e);
    return std::nullopt;
  }
}

}  // namespace store
