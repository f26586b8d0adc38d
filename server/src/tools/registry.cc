#include "tools/registry.h"

#include "tools/link_tools.h"
#include "tools/send_tools.h"
#include "tools/store_tools.h"

namespace tools {

std::vector<mcp::Tool> tool_table() {
  return {
      search_contacts_tool(),
      list_messages_tool(),
      list_chats_tool(),
      get_chat_tool(),
      get_direct_chat_by_contact_tool(),
      get_contact_chats_tool(),
      get_last_interaction_tool(),
      get_message_context_tool(),
      send_message_tool(),
      send_file_tool(),
      send_audio_message_tool(),
      download_media_tool(),
      pair_whatsapp_tool(),
      whatsapp_status_tool(),
      unpair_whatsapp_tool(),
      restart_bridge_tool(),
  };
}

}  // namespace tools
