#include "store/render.h"

#include <memory>
#include <stdexcept>
#include <string_view>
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

namespace {

// The sender-name lookup of one connection, its statements prepared at their first use and
// kept: a list of 20 messages from a dozen senders prepared up to five statements for each,
// and preparing one cost more than running it.
class NameLookup {
 public:
  NameLookup(const Connection& conn, SearchIndexes& indexes) : conn_(conn), indexes_(indexes) {}

  std::string operator()(const std::optional<std::string>& sender_jid);

 private:
  Statement& start(std::unique_ptr<Statement>& slot, std::string_view sql) {
    if (slot)
      slot->reset();
    else
      slot = std::make_unique<Statement>(conn_, sql);
    return *slot;
  }
  // The rowid of the last chat of the walk in front of the index, or nothing when the store
  // has no more chats than the walk reads; the same for every sender of the call.
  const std::optional<std::int64_t>& walk_end();

  const Connection& conn_;
  SearchIndexes& indexes_;
  std::optional<std::optional<std::int64_t>> walk_end_;
  std::unique_ptr<Statement> exact_, like_, probe_, first_, indexed_, named_;
};

const std::optional<std::int64_t>& NameLookup::walk_end() {
  if (!walk_end_) {
    Statement& probe = start(probe_, "SELECT rowid FROM chats ORDER BY rowid LIMIT 1 OFFSET ?");
    probe.bind(1, search_walk_rows(CHATS_INDEX) - 1);
    walk_end_.emplace();
    if (probe.step()) *walk_end_ = std::get<std::int64_t>(probe.value(0));
  }
  return *walk_end_;
}

std::string NameLookup::operator()(const std::optional<std::string>& sender_jid) {
  // Outer optional: whether a row was found; inner: the row's name, which may be null.
  std::optional<std::optional<std::string>> found;
  Statement& exact = start(exact_, "SELECT name FROM chats WHERE jid = ? LIMIT 1");
  exact.bind(1, sender_jid);
  if (exact.step()) {
    // A chat with this very JID settles it, even when its name is empty.
    found = exact.text(0);
  } else {
    if (!sender_jid)
      throw std::runtime_error("sender is null, so it has no phone number to look up");
    const std::string pattern = "%" + phone_part(*sender_jid) + "%";
    std::optional<std::string> match;
    if (indexes_.chats()) match = trigram_query_on(conn_, pattern);
    if (!match) {
      // The engine reads the chats in rowid order and stops at the first match.
      Statement& like = start(like_, "SELECT name FROM chats WHERE jid LIKE ? LIMIT 1");
      like.bind(1, pattern);
      if (like.step()) found = like.text(0);
    } else if (const std::optional<std::int64_t>& last = walk_end()) {
      // A contact's own chat is usually among the first chats, where that walk finds it at
      // once, while the index reads the doclists of the number's digits, which every JID
      // holds. So the first chats are walked as the engine would, and the index (asked for
      // the first match in rowid order) is used only when they are all passed over.
      Statement& first = start(first_,
                               "SELECT name FROM chats WHERE rowid <= ? AND jid LIKE ?"
                               " ORDER BY rowid LIMIT 1");
      first.bind(1, *last).bind(2, pattern);
      if (first.step()) {
        found = first.text(0);
      } else {
        Statement& indexed =
            start(indexed_, std::string("SELECT name FROM chats WHERE (rowid IN (SELECT"
                                        " rowid FROM chats_fts WHERE chats_fts MATCH ?)"
                                        " OR rowid IN (") +
                                CHATS_WITH_NUL + ")) AND jid LIKE ? ORDER BY rowid LIMIT 1");
        indexed.bind(1, "{jid} : (" + *match + ")").bind(2, pattern);
        if (indexed.step()) found = indexed.text(0);
      }
    } else {
      Statement& like = start(like_, "SELECT name FROM chats WHERE jid LIKE ? LIMIT 1");
      like.bind(1, pattern);
      if (like.step()) found = like.text(0);
    }
  }
  if (found && *found && !(*found)->empty()) return **found;
  // A null sender never matches by JID, so it cannot reach this point. The chats name nobody:
  // an import may know the sender's name.
  if (indexes_.contact_names()) {
    Statement& named = start(named_, "SELECT name FROM contact_names WHERE jid = ?");
    named.bind(1, sender_jid);
    if (named.step()) {
      std::optional<std::string> name = named.text(0);
      if (name && !name->empty()) return *name;
    }
  }
  return *sender_jid;
}

}  // namespace

std::string sender_name_on(const Connection& conn, SearchIndexes& indexes,
                           const std::optional<std::string>& sender_jid) {
  return NameLookup(conn, indexes)(sender_jid);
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
  struct Call {
    NameLookup lookup;
    std::unordered_map<std::string, std::string> names;
  };
  auto call = std::make_shared<Call>(Call{NameLookup(conn, indexes), {}});
  return [&s, call](const std::optional<std::string>& sender) {
    if (sender) {
      auto it = call->names.find(*sender);
      if (it != call->names.end()) return it->second;
    }
    try {
      std::string name = call->lookup(sender);
      if (sender) call->names.emplace(*sender, name);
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
