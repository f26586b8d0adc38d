/*
 * Builds the server's tool list from the makers in the link, media, send and store tool files.
 * tool_entries pairs each name with a maker that builds its tool only when run, and makes nothing
 * in read-only mode for a tool with acts_on_account set. tool_table runs every maker in order and
 * keeps what comes out. The three sends, confirm_send and decline_send share one SendTokens store,
 * so the view's tools can take a token that a send issued.
 */
#include "tools/registry.h"

#include <memory>

#include "tools/link_tools.h"
#include "tools/media_tools.h"
#include "tools/send_tools.h"
#include "tools/store_tools.h"

namespace tools {

mcp::ToolTable tool_entries(const policy::Settings& settings, const ossvc::BackendChoice& backend) {
  // The sends waiting for a click in the confirmation view, shared by the sends that put them
  // there and the view's tools that take them out.
  auto tokens = std::make_shared<policy::SendTokens>();
  auto entry = [&settings](const char* name, std::function<mcp::Tool()> make) {
    // Only the flag is copied into the maker, and the send and link makers below copy settings and
    // backend, so no entry keeps a reference to this function's arguments.
    return mcp::ToolEntry{name, [read_only = settings.read_only, make = std::move(make)] {
                            mcp::Tool t = make();
                            // The tool is made before the test because acts_on_account is a field
                            // of the made tool; in read-only mode send_message is built, then
                            // dropped as nullopt.
                            return read_only && t.acts_on_account ? std::nullopt
                                                                  : std::optional<mcp::Tool>(t);
                          }};
  };
  return {
      entry("search_contacts", search_contacts_tool),
      entry("list_messages", list_messages_tool),
      entry("list_chats", list_chats_tool),
      entry("get_chat", get_chat_tool),
      entry("get_direct_chat_by_contact", get_direct_chat_by_contact_tool),
      entry("get_contact_chats", get_contact_chats_tool),
      entry("get_last_interaction", get_last_interaction_tool),
      entry("get_message_context", get_message_context_tool),
      entry("send_message", [settings, tokens] { return send_message_tool(settings, tokens); }),
      entry("send_file", [settings, tokens] { return send_file_tool(settings, tokens); }),
      entry("send_audio_message",
            [settings, tokens] { return send_audio_message_tool(settings, tokens); }),
      entry("download_media", download_media_tool),
      entry("view_media", view_media_tool),
      entry("pair_whatsapp", pair_whatsapp_tool),
      entry("whatsapp_status", [backend] { return whatsapp_status_tool(backend); }),
      entry("unpair_whatsapp", unpair_whatsapp_tool),
      entry("restart_bridge", [backend] { return restart_bridge_tool(backend); }),
      // Listed only for a client that renders views.
      entry("pairing_state", [backend] { return pairing_state_tool(backend); }),
      entry("confirm_send", [settings, tokens] { return confirm_send_tool(settings, tokens); }),
      entry("decline_send", [tokens] { return decline_send_tool(tokens); }),
  };
}

std::vector<mcp::Tool> tool_table(const policy::Settings& settings,
                                  const ossvc::BackendChoice& backend) {
  std::vector<mcp::Tool> tools;
  for (const mcp::ToolEntry& e : tool_entries(settings, backend)) {
    // An entry that made nothing is skipped, so read-only mode shortens the list without
    // reordering what stays.
    if (auto t = e.make()) tools.push_back(std::move(*t));
  }
  return tools;
}

}  // namespace tools
