#pragma once
// The four tools that act on the account through the bridge: sending and media download.
#include "mcp/tool.h"
#include "policy/settings.h"

namespace tools {

// The sends first apply the person's settings (allowed recipients, allowed folders,
// confirmation); a send they do not allow never reaches the bridge. Default settings
// allow everything.
mcp::Tool send_message_tool(const policy::Settings& settings = {});
mcp::Tool send_file_tool(const policy::Settings& settings = {});
mcp::Tool send_audio_message_tool(const policy::Settings& settings = {});
mcp::Tool download_media_tool();

}  // namespace tools
