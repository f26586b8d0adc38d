#pragma once
// The four tools that act on the account through the bridge: sending and media download.
#include "mcp/tool.h"

namespace tools {

mcp::Tool send_message_tool();
mcp::Tool send_file_tool();
mcp::Tool send_audio_message_tool();
mcp::Tool download_media_tool();

}  // namespace tools
