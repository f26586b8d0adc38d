#include "store/chats.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "store/db.h"
#include "store/rows.h"
#include "store/search.h"

namespace store {
namespace {

// The six chat columns, with the latest message's fields taken from the joined message.
constexpr char CHAT_COLUMNS[] =
    "chats.jid, chats.name, chats.last_message_time, messages.content, messages.sender, "
    "messages.is_from_me";
// The same without a message to take them from.
constexpr char CHAT_COLUMNS_ONLY[] =
    "chats.jid, chats.name, chats.last_message_time, NULL, NULL, NULL";
// A chat's latest message: the one whose timestamp is the chat's last_message_time, the
// newest row of them when several share it, so that each chat is listed once.
constexpr char JOIN_LATEST_MESSAGE[] =
    " LEFT JOIN messages ON messages.rowid = (SELECT latest.rowid FROM messages AS latest"
    " WHERE latest.chat_jid = chats.jid AND latest.timestamp = chats.last_message_time"
    " ORDER BY latest.rowid DESC LIMIT 1)";

// Most recently active first: by the moment of the chat's last message, offsets counted;
// chats whose time is empty come next and those without one last, as the engine sorts the
// texts.
constexpr char BY_ACTIVITY[] =
    " ORDER BY instant_us(chats.last_message_time) DESC, chats.last_message_time DESC";

// The chats of `source` (the table, or a page of it named chats) in the six columns.
std::string select_chats(bool include_last_message, const std::string& source = " FROM chats") {
  return include_last_message ? std::string("SELECT ") + CHAT_COLUMNS + source + JOIN_LATEST_MESSAGE
                              : std::string("SELECT ") + CHAT_COLUMNS_ONLY + source;
}

// One page of the chats that pass `where`, in `order` (ending in LIMIT ? OFFSET ?), as the
// source of select_chats: the page is cut from the chats alone, so that the latest messages
// are joined to its chats only. Sorting every chat by its moment costs less for a few
// thousand chats than joining each.
std::string page_of_chats(const std::string& where, const std::string& order) {
  return " FROM (SELECT * FROM chats" + where + order + " LIMIT ? OFFSET ?) AS chats";
}

// The chats with the names an import learnt for those no chat row names.
std::vector<Chat> named(const Connection& conn, std::vector<Chat> chats) {
  if (std::all_of(chats.begin(), chats.end(),
                  [](const Chat& c) { return c.name && !c.name->empty(); }))
    return chats;
  SearchIndexes indexes(conn);
  ImportedNames names(conn, indexes);
  for (Chat& c : chats) names.fill(c);
  return chats;
}

std::vector<Chat> read_chats(const Connection& conn, Statement& st) {
  std::vector<Chat> out;
  while (st.step()) out.push_back(_read_chat_row(st));
  return named(conn, std::move(out));
}

std::optional<Chat> read_chat(const Connection& conn, Statement& st) {
  if (!st.step()) return std::nullopt;
  return std::move(named(conn, {_read_chat_row(st)}).front());
}

// A chat's place in the order by activity.
struct Active {
  std::int64_t rowid = 0;
  std::optional<std::string> time;     // as stored
  std::optional<std::int64_t> moment;  // none for an empty or unreadable time
};

// Most recently active first: by moment, the chats without one after those with one; then as
// the engine orders the stored texts (an empty time before none), then the later row first,
// as the index walk meets them.
bool before_in_activity(const Active& a, const Active& b) {
  if (a.moment.has_value() != b.moment.has_value()) return a.moment.has_value();
  if (a.moment && *a.moment != *b.moment) return *a.moment > *b.moment;
  if (a.time != b.time) return a.time > b.time;  // nullopt sorts first, so last in DESC
  return a.rowid > b.rowid;
}

Active active_of(const Statement& st) {
  Active a;
  a.rowid = std::get<std::int64_t>(st.value(0));
  a.time = st.text(1);
  if (a.time) {
    if (std::optional<DateTime> t = parse_iso8601(*a.time)) a.moment = instant_us(*t);
  }
  return a;
}

// One page of the chats that pass `where` (bound to `pattern` twice when given), most
// recently active first by moment. The chats are walked by their stored times through the
// index, which is the order of their moments wherever offsets agree: the page, then the
// chats within the whole dates a day past its last moment (see from_text), whose moments
// may still belong among its; only those are sorted, and only the page's chats are read
// with their latest messages, all in one statement (a run per chat cost as much as the rest
// of the call; joining every chat of the window, which near the present holds hundreds,
// cost four times the call). Where the page reaches the chats without a readable time,
// every chat is sorted.
std::optional<std::vector<Chat>> chats_by_activity(const Connection& conn,
                                                   bool include_last_message,
                                                   const std::string& where,
                                                   const std::optional<std::string>& pattern,
                                                   std::int64_t limit, std::int64_t offset) {
  offset = std::max<std::int64_t>(offset, 0);
  if (limit < 0 || offset > INT64_MAX - limit) return std::nullopt;
  const std::int64_t n = offset + limit;
  Statement walk(conn, "SELECT chats.rowid, chats.last_message_time FROM chats" + where +
                           " ORDER BY chats.last_message_time DESC");
  if (pattern) walk.bind(1, *pattern).bind(2, *pattern);
  std::vector<Active> order;
  while (static_cast<std::int64_t>(order.size()) < n && walk.step()) {
    order.push_back(active_of(walk));
    if (!order.back().moment) return std::nullopt;
  }
  if (!order.empty() && static_cast<std::int64_t>(order.size()) == n) {
    const Active* edge = &order.front();
    for (const Active& a : order)
      if (*a.moment < *edge->moment) edge = &a;
    const std::int64_t edge_moment = *edge->moment;
    const std::string edge_time = *edge->time;
    const std::string window = from_text(edge_moment);
    while (walk.step()) {
      const std::optional<std::string_view> time = walk.text_view(1);
      if (!time || *time < window) break;
      // Near the present the window holds hundreds of chats, nearly all in the edge's own
      // form and offset, and so before it: those are passed over without being read.
      if (*time < edge_time && ordered_as_moments(*time, edge_time)) continue;
      Active a = active_of(walk);
      if (a.moment && *a.moment >= edge_moment) order.push_back(std::move(a));
    }
  }
  std::sort(order.begin(), order.end(), before_in_activity);
  const auto begin = static_cast<std::size_t>(std::min<std::int64_t>(offset, order.size()));
  const auto end = static_cast<std::size_t>(std::min<std::int64_t>(n, order.size()));
  if (begin >= end) return std::vector<Chat>{};
  // The page's chats by rowid, one parameter each (a page is at most the engine's limit of
  // parameters, or read in pieces of it), then put in the page's order.
  std::vector<std::optional<Chat>> found(end - begin);
  std::map<std::int64_t, std::size_t> place;
  for (std::size_t i = begin; i < end; ++i) place.emplace(order[i].rowid, i - begin);
  const std::string select = select_chats(include_last_message);
  const std::size_t from = select.find(" FROM chats");
  const std::string head =
      select.substr(0, from) + ", chats.rowid" + select.substr(from) + " WHERE chats.rowid IN (";
  constexpr std::size_t PIECE = 500;
  for (std::size_t at = begin; at < end; at += PIECE) {
    const std::size_t count = std::min(PIECE, end - at);
    std::string sql = head;
    for (std::size_t k = 0; k < count; ++k) sql += k == 0 ? "?" : ", ?";
    Statement page(conn, sql + ")");
    for (std::size_t k = 0; k < count; ++k) page.bind(static_cast<int>(k + 1), order[at + k].rowid);
    while (page.step())
      found[place.at(std::get<std::int64_t>(page.value(6)))] = _read_chat_row(page);
  }
  std::vector<Chat> out;
  for (std::optional<Chat>& c : found)
    if (c) out.push_back(std::move(*c));
  return named(conn, std::move(out));
}

constexpr size_t MAX_CONTACTS = 50;

// search_contacts' answer `found` (from the chats, in their order) with the names an import
// learnt: a person whose chat has no name, or who has no chat, is found and shown by that
// name. The chats' own names come first, so a named chat keeps its name.
void add_named_contacts(const Connection& conn, const std::string& pattern,
                        std::vector<Contact>& found) {
  Statement st(conn,
               "SELECT contact_names.jid, contact_names.name FROM contact_names"
               " LEFT JOIN chats ON chats.jid = contact_names.jid"
               " WHERE (chats.name IS NULL OR chats.name = '')"
               " AND (LOWER(contact_names.name) LIKE LOWER(?) OR LOWER(contact_names.jid) LIKE"
               " LOWER(?) OR chats.jid IS NOT NULL AND LOWER(chats.jid) LIKE LOWER(?))"
               " AND contact_names.jid NOT LIKE '%@g.us'");
  st.bind(1, pattern).bind(2, pattern).bind(3, pattern);
  bool added = false;
  while (st.step()) {
    Contact c;
    c.jid = st.text(0).value_or("");
    c.name = st.text(1);
    c.phone_number = phone_part(c.jid);
    auto same =
        std::find_if(found.begin(), found.end(), [&](const Contact& f) { return f.jid == c.jid; });
    if (same != found.end())
      same->name = c.name;
    else
      found.push_back(std::move(c));
    added = true;
  }
  if (!added) return;
  // In the engine's order: no name first, then by name and JID, byte by byte.
  std::sort(found.begin(), found.end(), [](const Contact& a, const Contact& b) {
    return std::tie(a.name, a.jid) < std::tie(b.name, b.jid);
  });
  if (found.size() > MAX_CONTACTS) found.resize(MAX_CONTACTS);
}

}  // namespace

std::vector<Chat> list_chats(const sys::Sys& s, const ListChatsArgs& a) {
  try {
    Connection conn = open_store();
    const bool filter = a.query && !a.query->empty();
    const std::string where =
        filter ? " WHERE (LOWER(chats.name) LIKE LOWER(?) OR chats.jid LIKE ?)" : "";
    const std::optional<std::string> pattern =
        filter ? std::optional<std::string>("%" + *a.query + "%") : std::nullopt;
    if (a.sort_by == "last_active") {
      if (std::optional<std::vector<Chat>> page = chats_by_activity(
              conn, a.include_last_message, where, pattern, a.limit, page_offset(a.page, a.limit)))
        return std::move(*page);
    }
    // One of two fixed order clauses; sort_by itself never enters the statement.
    const std::string order = a.sort_by == "last_active" ? BY_ACTIVITY : " ORDER BY chats.name";
    const std::string sql =
        select_chats(a.include_last_message, page_of_chats(where, order)) + order;
    Statement st(conn, sql);
    int next = 1;
    if (pattern) {
      st.bind(1, *pattern).bind(2, *pattern);
      next = 3;
    }
    st.bind(next, a.limit).bind(next + 1, page_offset(a.page, a.limit));
    return read_chats(conn, st);
  } catch (const DbError& e) {
    log_db_error(s, e);
    return {};
  }
}

std::optional<Chat> get_chat(const sys::Sys& s, const std::string& chat_jid,
                             bool include_last_message) {
  try {
    Connection conn = open_store();
    Statement st(conn, select_chats(include_last_message) + " WHERE chats.jid = ?");
    st.bind(1, chat_jid);
    return read_chat(conn, st);
  } catch (const DbError& e) {
    log_db_error(s, e);
    return std::nullopt;
  }
}

std::optional<Chat> get_direct_chat_by_contact(const sys::Sys& s,
                                               const std::string& sender_phone_number) {
  try {
    Connection conn = open_store();
    Statement st(conn, select_chats(true) +
                           " WHERE chats.jid LIKE ? AND chats.jid NOT LIKE '%@g.us' LIMIT 1");
    st.bind(1, "%" + sender_phone_number + "%");
    return read_chat(conn, st);
  } catch (const DbError& e) {
    log_db_error(s, e);
    return std::nullopt;
  }
}

std::vector<Chat> get_contact_chats(const sys::Sys& s, const std::string& jid, std::int64_t limit,
                                    std::int64_t page) {
  try {
    Connection conn = open_store();
    // The chats the contact wrote in, and their own chat when it holds any message.
    Statement st(
        conn, select_chats(true, page_of_chats(" WHERE chats.jid IN (SELECT chat_jid FROM messages"
                                               " WHERE sender = ?) OR (chats.jid = ? AND EXISTS ("
                                               "SELECT 1 FROM messages AS own"
                                               " WHERE own.chat_jid = chats.jid))",
                                               BY_ACTIVITY)) +
                  BY_ACTIVITY);
    st.bind(1, jid).bind(2, jid).bind(3, limit).bind(4, page_offset(page, limit));
    return read_chats(conn, st);
  } catch (const DbError& e) {
    log_db_error(s, e);
    return {};
  }
}

std::vector<Contact> search_contacts(const sys::Sys& s, const std::string& query) {
  try {
    Connection conn = open_store();
    const std::string pattern = "%" + query + "%";
    std::optional<std::string> match;
    SearchIndexes indexes(conn);
    if (indexes.chats()) match = trigram_query_on(conn, pattern);
    // The order is total (a JID names one chat), so narrowing through the index needs no
    // tie rule of its own.
    Statement st(conn, std::string("SELECT DISTINCT jid, name FROM chats"
                                   " WHERE (LOWER(name) LIKE LOWER(?) OR LOWER(jid) LIKE LOWER(?))"
                                   " AND jid NOT LIKE '%@g.us'") +
                           (match ? std::string(" AND (rowid IN (SELECT rowid FROM chats_fts"
                                                " WHERE chats_fts MATCH ?) OR rowid IN (") +
                                        CHATS_WITH_NUL + "))"
                                  : std::string()) +
                           " ORDER BY name, jid LIMIT 50");
    st.bind(1, pattern).bind(2, pattern);
    if (match) st.bind(3, "{jid name} : (" + *match + ")");
    std::vector<Contact> out;
    while (st.step()) {
      Contact c;
      c.jid = st.text(0).value_or("");
      c.name = st.text(1);
      c.phone_number = phone_part(c.jid);
      out.push_back(std::move(c));
    }
    if (indexes.contact_names()) add_named_contacts(conn, pattern, out);
    return out;
  } catch (const DbError& e) {
    log_db_error(s, e);
    return {};
  }
}

}  // namespace store
