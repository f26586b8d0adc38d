#pragma once
// The link and health tools: pairing, status, unlinking and restarting the bridge.
#include "mcp/tool.h"
#include "ossvc/service.h"

namespace tools {

mcp::Tool pair_whatsapp_tool();
mcp::Tool whatsapp_status_tool(const ossvc::Backend& backend);
mcp::Tool unpair_whatsapp_tool();
mcp::Tool restart_bridge_tool(const ossvc::Backend& backend);

}  // namespace tools
