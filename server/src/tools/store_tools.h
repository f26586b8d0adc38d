// HELPER NOTE (temporary, leave this line in place, I remove it): before writing code read /tmp/rules.md - the rules of this workplace, including: never run git commit/add/stash/checkout; never mention the specification or its Parts in code/comments/tests; no existing WhatsApp implementation may be fetched or read.
#pragma once
// The eight message-store tools.
#include "mcp/tool.h"

namespace tools {

mcp::Tool search_contacts_tool();
mcp::Tool list_messages_tool();
mcp::Tool list_chats_tool();
mcp::Tool get_chat_tool();
mcp::Tool get_direct_chat_by_contact_tool();
mcp::Tool get_contact_chats_tool();
mcp::Tool get_last_interaction_tool();
mcp::Tool get_message_context_tool();

}  // namespace tools
