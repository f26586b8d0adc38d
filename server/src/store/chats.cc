#include "store/chats.h"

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
// A chat's latest message: the one whose timestamp is the chat's last_message_time.
constexpr char JOIN_LATEST_MESSAGE[] =
    " LEFT JOIN messages ON chats.jid = messages.chat_jid"
    " AND chats.last_message_time = messages.timestamp";

std::string select_chats(bool include_last_message) {
  return include_last_message
             ? std::string("SELECT ") + CHAT_COLUMNS + " FROM chats" + JOIN_LATEST_MESSAGE
             : std::string("SELECT ") + CHAT_COLUMNS_ONLY + " FROM chats";
}

std::vector<Chat> read_chats(Statement& st) {
  std::vector<Chat> out;
  while (st.step()) out.push_back(_read_chat_row(st));
  return out;
}

}  // namespace

std::vector<Chat> list_chats(const sys::Sys& s, const ListChatsArgs& a) {
  try {
    Connection conn = open_store();
    std::string sql = select_chats(a.include_last_message);
    const bool filter = a.query && !a.query->empty();
    if (filter) sql += " WHERE (LOWER(chats.name) LIKE LOWER(?) OR chats.jid LIKE ?)";
    // One of two fixed order clauses; sort_by itself never enters the statement.
    sql += a.sort_by == "last_active" ? " ORDER BY chats.last_message_time DESC"
                                      : " ORDER BY chats.name";
    sql += " LIMIT ? OFFSET ?";
    Statement st(conn, sql);
    int next = 1;
    if (filter) {
      const std::string pattern = "%" + *a.query + "%";
      st.bind(1, pattern).bind(2, pattern);
      next = 3;
    }
    st.bind(next, a.limit).bind(next + 1, page_offset(a.page, a.limit));
    return read_chats(st);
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
    if (!st.step()) return std::nullopt;
    return _read_chat_row(st);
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
    if (!st.step()) return std::nullopt;
    return _read_chat_row(st);
  } catch (const DbError& e) {
    log_db_error(s, e);
    return std::nullopt;
  }
}

std::vector<Chat> get_contact_chats(const sys::Sys& s, const std::string& jid, std::int64_t limit,
                                    std::int64_t page) {
  try {
    Connection conn = open_store();
    Statement st(conn, std::string("SELECT DISTINCT ") + CHAT_COLUMNS +
                           " FROM chats JOIN messages ON chats.jid = messages.chat_jid"
                           " WHERE messages.sender = ? OR chats.jid = ?"
                           " ORDER BY chats.last_message_time DESC LIMIT ? OFFSET ?");
    st.bind(1, jid).bind(2, jid).bind(3, limit).bind(4, page_offset(page, limit));
    return read_chats(st);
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
    if (SearchIndexes(conn).chats()) match = trigram_query_on(conn, pattern);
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
    return out;
  } catch (const DbError& e) {
    log_db_error(s, e);
    return {};
  }
}

}  // namespace store
