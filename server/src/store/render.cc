#include "store/render.h"

#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <variant>

#include "store/search.h"

namespace store {
namespace {

// What get_sender_name answers when the engine fails: the sender itself, reported.
std::string name_after_db_error(const sys::Sys& s, const std::optional<std::string>& sender_jid,
                                const DbError& e) {
  if (!dynamic_cast<const NoStore*>(&e))
    s.log("Database error while getting sender name: " + std::string(e.what()));
  if (!sender_jid) throw std::runtime_error("sender is null");
  return *sender_jid;
}

// What begins every continuation line of a rendered message. A line that starts at the first
// column is then always a message's header: a text (or a name) holding "\n[2026-12-17 ...]
// Chat: ... From: Me: ..." cannot pass for a message of its own.
constexpr char CONTINUATION[] = "    ";

// The length of the line break starting at text[i], or 0: \n, \r\n, a lone \r, and the
// other characters that readers take for a line end (\v, \f, U+0085, U+2028, U+2029).
size_t line_break_at(std::string_view text, size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (c == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f') return 1;
  if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
       static_cast<unsigned char>(text[i + 2]) == 0xA9))
    return 3;
  return 0;
}

}  // namespace

std::string mark_continuation_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (const size_t n = line_break_at(text, i)) {
      out += '\n';
      out += CONTINUATION;
      i += n;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string sender_name_on(const Connection& conn, SearchIndexes& indexes,
                           const std::optional<std::string>& sender_jid) {
  // Outer optional: whether a row was found; inner: the row's name, which may be null.
  std::optional<std::optional<std::string>> found;
  Statement exact(conn, "SELECT name FROM chats WHERE jid = ? LIMIT 1");
  exact.bind(1, sender_jid);
  if (exact.step()) {
    // A chat with this very JID settles it, even when its name is empty.
    found = exact.text(0);
  } else {
    if (!sender_jid)
      throw std::runtime_error("sender is null, so it has no phone number to look up");
    const std::string pattern = "%" + phone_part(*sender_jid) + "%";
    std::optional<std::string> match;
    if (indexes.chats()) match = trigram_query_on(conn, pattern);
    if (!match) {
      // The engine reads the chats in rowid order and stops at the first match.
      Statement like(conn, "SELECT name FROM chats WHERE jid LIKE ? LIMIT 1");
      like.bind(1, pattern);
      if (like.step()) found = like.text(0);
    } else {
      // A contact's own chat is usually among the first chats, where that walk finds it at
      // once, while the index reads the doclists of the number's digits, which every JID
      // holds. So the first chats are walked as the engine would, and the index (asked for
      // the first match in rowid order) is used only when they are all passed over.
      Statement probe(conn, "SELECT rowid FROM chats ORDER BY rowid LIMIT 1 OFFSET ?");
      probe.bind(1, search_walk_rows(CHATS_INDEX) - 1);
      const bool beyond = probe.step();
      Statement first(conn, beyond ? "SELECT name FROM chats WHERE rowid <= ? AND jid LIKE ?"
                                     " ORDER BY rowid LIMIT 1"
                                   : "SELECT name FROM chats WHERE jid LIKE ? LIMIT 1");
      if (beyond)
        first.bind(1, std::get<std::int64_t>(probe.value(0))).bind(2, pattern);
      else
        first.bind(1, pattern);
      if (first.step()) {
        found = first.text(0);
      } else {
        if (beyond) {
          Statement like(conn, std::string("SELECT name FROM chats WHERE (rowid IN (SELECT"
                                           " rowid FROM chats_fts WHERE chats_fts MATCH ?)"
                                           " OR rowid IN (") +
                                   CHATS_WITH_NUL + ")) AND jid LIKE ? ORDER BY rowid LIMIT 1");
          like.bind(1, "{jid} : (" + *match + ")").bind(2, pattern);
          if (like.step()) found = like.text(0);
        }
      }
    }
  }
  if (found && *found && !(*found)->empty()) return **found;
  // A null sender never matches by JID, so it cannot reach this point. The chats name nobody:
  // an import may know the sender's name.
  if (indexes.contact_names()) {
    Statement named(conn, "SELECT name FROM contact_names WHERE jid = ?");
    named.bind(1, sender_jid);
    if (named.step()) {
      std::optional<std::string> name = named.text(0);
      if (name && !name->empty()) return *name;
    }
  }
  return *sender_jid;
}

std::string get_sender_name(const sys::Sys& s, const std::optional<std::string>& sender_jid) {
  try {
    Connection conn = open_store();
    SearchIndexes indexes(conn);
    return sender_name_on(conn, indexes, sender_jid);
  } catch (const DbError& e) {
    return name_after_db_error(s, sender_jid, e);
  }
}

SenderNameLookup sender_names_for_call(const sys::Sys& s, const Connection& conn,
                                       SearchIndexes& indexes) {
  auto names = std::make_shared<std::unordered_map<std::string, std::string>>();
  return [&s, &conn, &indexes, names](const std::optional<std::string>& sender) {
    if (sender) {
      auto it = names->find(*sender);
      if (it != names->end()) return it->second;
    }
    try {
      std::string name = sender_name_on(conn, indexes, sender);
      if (sender) names->emplace(*sender, name);
      return name;
    } catch (const DbError& e) {
      return name_after_db_error(s, sender, e);
    }
  };
}

std::string format_message(const sys::Sys& s, const Message& message, bool show_chat_info) {
  return format_message(s, message, show_chat_info, [&s](const std::optional<std::string>& sender) {
    return get_sender_name(s, sender);
  });
}

std::string format_message(const sys::Sys& s, const Message& m, bool show_chat_info,
                           const SenderNameLookup& sender_name) {
  std::string out = "[" + format_ymd_hms(m.timestamp) + "] ";
  if (show_chat_info && m.chat_name && !m.chat_name->empty()) out += "Chat: " + *m.chat_name + " ";
  std::string prefix;
  if (m.media_type && !m.media_type->empty())
    prefix = "[" + *m.media_type + " - Message ID: " + m.id + " - Chat JID: " + m.chat_jid + "] ";
  try {
    const std::string name = truthy(m.is_from_me) ? "Me" : sender_name(m.sender);
    out += "From: " + name + ": " + prefix + m.content.value_or("");
  } catch (const std::exception& e) {
    s.log("Error formatting message: " + std::string(e.what()));
    return mark_continuation_lines(out);
  }
  return mark_continuation_lines(out) + "\n";
}

std::string format_messages_list(const sys::Sys& s, const std::vector<Message>& messages,
                                 bool show_chat_info) {
  return format_messages_list(
      s, messages, show_chat_info,
      [&s](const std::optional<std::string>& sender) { return get_sender_name(s, sender); });
}

std::string format_messages_list(const sys::Sys& s, const std::vector<Message>& messages,
                                 bool show_chat_info, const SenderNameLookup& sender_name) {
  if (messages.empty()) return "No messages to display.";
  std::string out;
  for (const Message& m : messages) out += format_message(s, m, show_chat_info, sender_name);
  return out;
}

}  // namespace store
