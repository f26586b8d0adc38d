#pragma once
// Messages as plain text lines, the way a person reads a conversation, with the sender's
// display name looked up in the chats table.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/records.h"
#include "store/search.h"
#include "sys/sys.h"

namespace store {

// A display name for a sender: the name of the chat whose JID is the sender; when no chat
// has that JID, the name of the first chat whose JID contains the sender's phone part; when
// neither gives a name, the one contact_names holds for the sender (an import's), if the store
// has that table; else the given text itself. Opens one connection per call. On a database error it
// logs "Database error while getting sender name: ..." and returns the given text. A null sender
// finds no chat by JID and then throws std::runtime_error (it has no phone part).
std::string get_sender_name(const sys::Sys& s, const std::optional<std::string>& sender_jid);

// The same look-up on an open connection, with the call's view of the search indexes; engine
// errors escape as DbError.
std::string sender_name_on(const Connection& conn, SearchIndexes& indexes,
                           const std::optional<std::string>& sender_jid);

// How format_message finds a sender's display name; get_sender_name by default.
using SenderNameLookup = std::function<std::string(const std::optional<std::string>& sender)>;

// get_sender_name for the messages of one tool call, on that call's open connection: the
// same names and the same diagnostics, but each sender is looked up once per call. Only
// answers read from the store are kept, and only while the lookup lives; a sender whose
// lookup failed is looked up (and reported) again. Every lookup uses the call's `indexes`;
// `conn` and `indexes` must outlive the lookup.
SenderNameLookup sender_names_for_call(const sys::Sys& s, const Connection& conn,
                                       SearchIndexes& indexes);

// `text` with every line break (\n, \r\n, a lone \r, \v, \f, U+0085, U+2028, U+2029) made
// "\n" followed by an indent, so that no line after the first begins at the first column.
std::string mark_continuation_lines(std::string_view text);

// "[YYYY-MM-DD HH:MM:SS] [Chat: <chat name> ]From: <sender>: [<media prefix>]<content>\n".
// The sender is "Me" for the user's own messages. The lines after the first, of the text or
// of a name, are indented (mark_continuation_lines): only a message's header begins at the
// first column. When finding the sender's name fails,
// logs "Error formatting message: ..." and returns only the timestamp and chat parts.
std::string format_message(const sys::Sys& s, const Message& message, bool show_chat_info = true);
std::string format_message(const sys::Sys& s, const Message& message, bool show_chat_info,
                           const SenderNameLookup& sender_name);

// The messages rendered one after the other; "No messages to display." for none.
std::string format_messages_list(const sys::Sys& s, const std::vector<Message>& messages,
                                 bool show_chat_info = true);
std::string format_messages_list(const sys::Sys& s, const std::vector<Message>& messages,
                                 bool show_chat_info, const SenderNameLookup& sender_name);

}  // namespace store
