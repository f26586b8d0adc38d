#pragma once
// The link and health tools: pairing, status, unlinking and restarting the bridge.
#include "mcp/tool.h"

namespace tools {

mcp::Tool pair_whatsapp_tool();
mcp::Tool whatsapp_status_tool();
mcp::Tool unpair_whatsapp_tool();
mcp::Tool restart_bridge_tool();

}  // namespace tools
