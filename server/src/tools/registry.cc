#include "tools/registry.h"

#include <memory>

#include "tools/link_tools.h"
#include "tools/media_tools.h"
#include "tools/send_tools.h"
#include "tools/store_tools.h"

namespace tools {

std::vector<mcp::Tool> tool_table(const policy::Settings& settings,
                                  const ossvc::BackendChoice& backend) {
  // The sends waiting for a click in the confirmation view, shared by the sends that put them
  // there and the view's tools that take them out.
  auto tokens = std::make_shared<policy::SendTokens>();
  std::vector<mcp::Tool> all = {
      search_contacts_tool(),
      list_messages_tool(),
      list_chats_tool(),
      get_chat_tool(),
      get_direct_chat_by_contact_tool(),
      get_contact_chats_tool(),
      get_last_interaction_tool(),
      get_message_context_tool(),
      send_message_tool(settings, tokens),
      send_file_tool(settings, tokens),
      send_audio_message_tool(settings, tokens),
      download_media_tool(),
      view_media_tool(),
      pair_whatsapp_tool(),
      whatsapp_status_tool(backend),
      unpair_whatsapp_tool(),
      restart_bridge_tool(backend),
      // Listed only for a client that renders views.
      pairing_state_tool(backend),
      confirm_send_tool(settings, tokens),
      decline_send_tool(tokens),
  };
  if (!settings.read_only) return all;
  std::vector<mcp::Tool> kept;
  for (auto& t : all) {
    if (!t.acts_on_account) kept.push_back(std::move(t));
  }
  return kept;
}

}  // namespace tools
