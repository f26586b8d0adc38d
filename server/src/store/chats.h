#pragma once
// The chat and contact queries: a paged chat list, one chat by JID, the direct chat with a
// phone number, the chats involving a contact, and a contact search. Database errors are
// logged as "Database error: ..." and give the empty result (an empty list or nothing).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/records.h"
#include "sys/sys.h"

namespace store {

struct ListChatsArgs {
  std::optional<std::string> query;  // a piece of the name (ASCII case ignored) or of the JID
  std::int64_t limit = 20;
  std::int64_t page = 0;
  bool include_last_message = true;
  std::string sort_by = "last_active";  // "last_active": newest first; anything else: by name
};

std::vector<Chat> list_chats(const sys::Sys& s, const ListChatsArgs& args);

// The chat with this JID.
std::optional<Chat> get_chat(const sys::Sys& s, const std::string& chat_jid,
                             bool include_last_message = true);

// The first individual (not group) chat whose JID contains the number.
std::optional<Chat> get_direct_chat_by_contact(const sys::Sys& s,
                                               const std::string& sender_phone_number);

// The chats in which `jid` sent a message, or whose JID it is (when it holds a message), each
// once with its latest message, most recently active chat first.
std::vector<Chat> get_contact_chats(const sys::Sys& s, const std::string& jid,
                                    std::int64_t limit = 20, std::int64_t page = 0);

// Up to 50 individual chats whose name or JID contains the query (ASCII case ignored).
std::vector<Contact> search_contacts(const sys::Sys& s, const std::string& query);

}  // namespace store
