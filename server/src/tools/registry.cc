#include "tools/registry.h"

#include "tools/link_tools.h"
#include "tools/send_tools.h"
#include "tools/store_tools.h"

namespace tools {

std::vector<mcp::Tool> tool_table(const policy::Settings& settings, const ossvc::Backend& backend) {
  std::vector<mcp::Tool> all = {
      search_contacts_tool(),
      list_messages_tool(),
      list_chats_tool(),
      get_chat_tool(),
      get_direct_chat_by_contact_tool(),
      get_contact_chats_tool(),
      get_last_interaction_tool(),
      get_message_context_tool(),
      send_message_tool(settings),
      send_file_tool(settings),
      send_audio_message_tool(settings),
      download_media_tool(),
      pair_whatsapp_tool(),
      whatsapp_status_tool(backend),
      unpair_whatsapp_tool(),
      restart_bridge_tool(backend),
  };
  if (!settings.read_only) return all;
  std::vector<mcp::Tool> kept;
  for (auto& t : all) {
    if (!t.acts_on_account) kept.push_back(std::move(t));
  }
  return kept;
}

}  // namespace tools
