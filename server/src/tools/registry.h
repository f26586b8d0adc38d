#pragma once
// The tool table in its fixed order: the order tools/list shows them.
#include <vector>

#include "mcp/tool.h"
#include "ossvc/service.h"
#include "policy/settings.h"

namespace tools {

// In read-only mode the tools that act on the account or write through it are left out;
// the others keep their order. The link tools use `backend`, which must outlive the table.
std::vector<mcp::Tool> tool_table(const policy::Settings& settings, const ossvc::Backend& backend);

// True for the tools read-only mode leaves out.
bool acts_on_account(const std::string& tool_name);

}  // namespace tools
