#pragma once
// The views a host that renders them shows for our tools: the pairing screen and the send
// confirmation, each one self-contained HTML document built into the server.
#include <vector>

#include "mcp/ui.h"

namespace tools {

std::vector<mcp::View> view_table();

}  // namespace tools
