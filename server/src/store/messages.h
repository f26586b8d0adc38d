#pragma once
// The message queries: a filtered, paged search that can show each hit with its
// neighbours, the neighbourhood of one message, and the latest message with a contact.
#include <cstdint>
#include <optional>
#include <string>

#include "store/db.h"
#include "store/records.h"
#include "sys/sys.h"

namespace store {

struct ListMessagesArgs {
  std::optional<std::string> after;                // ISO 8601; only messages later than it
  std::optional<std::string> before;               // ISO 8601; only messages earlier than it
  std::optional<std::string> sender_phone_number;  // the sender, exactly
  std::optional<std::string> chat_jid;             // the chat, exactly
  std::optional<std::string> query;                // a piece of the content, ASCII case ignored
  std::int64_t limit = 20;
  std::int64_t page = 0;
  bool include_context = true;
  std::int64_t context_before = 1;
  std::int64_t context_after = 1;
};

// The matching messages, newest first (each with its neighbours when include_context),
// rendered with chat information. Empty filters are not applied. Nothing on a database error
// (logged as "Database error: ..."; the tool then answers an empty list). An `after` or
// `before` that is not ISO 8601 throws std::runtime_error("Invalid date format for
// 'after': X. Please use ISO-8601 format.").
std::optional<std::string> list_messages(const sys::Sys& s, const ListMessagesArgs& args);

// The message with this ID and up to `before` earlier (nearest first) and `after` later
// (oldest first) messages of its chat. Throws std::runtime_error("Message with ID X not
// found") when no message has it; on a database error logs "Database error: ..." and
// rethrows the DbError.
MessageContext get_message_context(const sys::Sys& s, const std::string& message_id,
                                   std::int64_t before = 5, std::int64_t after = 5);

// get_message_context on an open connection: nothing logged, engine errors escape.
MessageContext get_message_context_on(const Connection& conn, const std::string& message_id,
                                      std::int64_t before, std::int64_t after);

// The newest message sent by `jid` or in the chat `jid`, rendered with chat information;
// nothing when there is none or on a database error (logged).
std::optional<std::string> get_last_interaction(const sys::Sys& s, const std::string& jid);

}  // namespace store
