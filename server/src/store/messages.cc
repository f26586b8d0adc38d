#include "store/messages.h"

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

// Through the index the engine reads and sorts every candidate; without it, it walks the
// timestamp index newest first and stops at the end of the page, which for a common text
// (thousands of hits in a million messages) is soon: there the walk is faster, by about ten
// times on a million-message store. So the index is used only when it has fewer candidates
// than this, counted up to this bound (a probe that stops early).
constexpr std::int64_t MAX_CANDIDATES = 2000;

bool few_candidates(const Connection& conn, const std::string& match) {
  Statement st(conn,
               "SELECT count(*) FROM (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?"
               " LIMIT ?)");
  st.bind(1, match).bind(2, MAX_CANDIDATES);
  return st.step() && std::get<std::int64_t>(st.value(0)) < MAX_CANDIDATES;
}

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
    s.log("Database error: " + std::string(e.what()));
    throw;
  }
}

}  // namespace

std::optional<std::string> list_messages(const sys::Sys& s, const ListMessagesArgs& a) {
  try {
    // The connection comes first: a store that cannot be opened is reported as such even
    // when a date is invalid too.
    Connection conn = open_store();
    std::string sql = std::string("SELECT ") + MESSAGE_COLUMNS + MESSAGES_WITH_CHATS;
    std::vector<std::string> conditions;
    std::vector<std::string> values;  // one per condition, in order
    if (given(a.after)) {
      conditions.push_back("messages.timestamp > ?");
      values.push_back(date_bound("after", *a.after));
    }
    if (given(a.before)) {
      conditions.push_back("messages.timestamp < ?");
      values.push_back(date_bound("before", *a.before));
    }
    if (given(a.sender_phone_number)) {
      conditions.push_back("messages.sender = ?");
      values.push_back(*a.sender_phone_number);
    }
    if (given(a.chat_jid)) {
      conditions.push_back("messages.chat_jid = ?");
      values.push_back(*a.chat_jid);
    }
    bool narrowed = false;
    if (given(a.query)) {
      const std::string pattern = "%" + *a.query + "%";
      conditions.push_back("LOWER(messages.content) LIKE LOWER(?)");
      values.push_back(pattern);
      // The index only narrows the candidates; the LIKE above still decides each row.
      if (has_index(conn, MESSAGES_INDEX)) {
        std::optional<std::string> match = trigram_query_on(conn, pattern);
        if (match && !few_candidates(conn, *match)) match.reset();
        if (match) {
          conditions.push_back(
              "messages.rowid IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?)");
          values.push_back(*match);
          narrowed = true;
        }
      }
    }
    for (size_t i = 0; i < conditions.size(); ++i)
      sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
    // Without the index the engine walks a timestamp index from the newest entry down, which
    // meets messages of equal timestamps highest rowid first. Through the index it sorts the
    // candidates instead, so the same tie order has to be asked for.
    sql += narrowed ? " ORDER BY messages.timestamp DESC, messages.rowid DESC LIMIT ? OFFSET ?"
                    : " ORDER BY messages.timestamp DESC LIMIT ? OFFSET ?";
    const std::int64_t offset = page_offset(a.page, a.limit);

    Statement st(conn, sql);
    int index = 1;
    for (const std::string& v : values) st.bind(index++, v);
    st.bind(index, a.limit).bind(index + 1, offset);
    std::vector<Message> hits = read_messages(st);

    // The neighbourhoods and the sender names are read on this call's connection: a
    // connection per lookup cost more than the lookups themselves.
    if (a.include_context && !hits.empty()) {
      std::vector<Message> flat;
      for (const Message& hit : hits) {
        MessageContext ctx = context_reported(s, conn, hit.id, a.context_before, a.context_after);
        flat.insert(flat.end(), ctx.before.begin(), ctx.before.end());
        flat.push_back(std::move(ctx.message));
        flat.insert(flat.end(), ctx.after.begin(), ctx.after.end());
      }
      return format_messages_list(s, flat, true, sender_names_for_call(s, conn));
    }
    return format_messages_list(s, hits, true, sender_names_for_call(s, conn));
  } catch (const DbError& e) {
    s.log("Database error: " + std::string(e.what()));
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
    s.log("Database error: " + std::string(e.what()));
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
    return format_message(s, m, true, sender_names_for_call(s, conn));
  } catch (const DbError& e) {
    s.log("Database error: " + std::string(e.what()));
    return std::nullopt;
  }
}

}  // namespace store
