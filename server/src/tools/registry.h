#pragma once
// The tool table in its fixed order: the order tools/list shows them.
#include <vector>

#include "mcp/tool.h"

namespace tools {

std::vector<mcp::Tool> tool_table();

}  // namespace tools
