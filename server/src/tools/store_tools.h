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
