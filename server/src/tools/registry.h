#pragma once
// The tool table in its fixed order: the order tools/list shows them. The view-only tools
// come last and are listed only for a client that renders views.
#include <vector>

#include "mcp/session.h"
#include "mcp/tool.h"
#include "ossvc/select.h"
#include "policy/settings.h"

namespace tools {

// The table as entries that each make their tool when a call first names it. In read-only
// mode the tools that act on the account or write through it (those with acts_on_account
// set) make nothing; the others keep their order. The link tools ask `backend` for the
// backend when they are called.
mcp::ToolTable tool_entries(const policy::Settings& settings, const ossvc::BackendChoice& backend);
// Every tool of tool_entries, made, in its order.
std::vector<mcp::Tool> tool_table(const policy::Settings& settings,
                                  const ossvc::BackendChoice& backend);

}  // namespace tools
