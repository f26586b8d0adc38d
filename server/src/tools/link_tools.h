#pragma once
// The link and health tools: pairing, status, unlinking and restarting the bridge, and the
// pairing view's own tool.
#include "mcp/tool.h"
#include "ossvc/select.h"

namespace tools {

inline constexpr char PAIRING_VIEW_URI[] = "ui://whatsapp/pairing";

mcp::Tool pair_whatsapp_tool();
mcp::Tool whatsapp_status_tool(const ossvc::BackendChoice& backend);
mcp::Tool unpair_whatsapp_tool();
mcp::Tool restart_bridge_tool(const ossvc::BackendChoice& backend);
// View-only: what the pairing view shows, asked for again at its poll interval.
mcp::Tool pairing_state_tool(const ossvc::BackendChoice& backend);

}  // namespace tools
