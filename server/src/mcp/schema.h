#pragma once
// Input schemas generated from the tool table, and the check of a call's arguments
// against them.
#include <string>
#include <variant>

#include "mcp/tool.h"

namespace mcp {

// The JSON Schema object of a tool's parameters: one property per parameter, defaults,
// and the names without a default as "required".
json input_schema(const Tool& tool);

// The tool's annotations in MCP form, including its title.
json annotations_json(const Tool& tool);

// Checks `arguments` (null or absent counts as {}) against the tool's parameters and
// returns every parameter with defaults filled in, or a message naming the parameter and
// what was expected. Arguments the tool does not know are ignored. A null given for a
// parameter that has a default takes the default.
std::variant<json, std::string> check_arguments(const Tool& tool, const json& arguments);

}  // namespace mcp
