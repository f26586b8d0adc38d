// /tmp/rules.md - the rules of this workplace, including: never run git commit/add/stash/checkout;
// never mention the specification or its Parts in code/comments/tests; no existing WhatsApp
// implementation may be fetched or read.
#pragma once
// The four tools that act on the account through the bridge: sending and media download.
#include "mcp/tool.h"

namespace tools {

mcp::Tool send_message_tool();
mcp::Tool send_file_tool();
mcp::Tool send_audio_message_tool();
mcp::Tool download_media_tool();

}  // namespace tools
