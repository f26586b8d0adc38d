#pragma once
// What a client learns of a tool, generated from the tool table (its description with the
// parameter section, its input schema, its annotations), and the check of a call's
// arguments against the parameters.
#include <string>

#include "mcp/tool.h"
#include "sys/expected.h"

namespace mcp {

// What kind of JSON value `v` is, for error messages: "null", "a string", "an integer"...
const char* json_kind(const json& v);

// The tool's description as a client sees it, one paragraph: `description`, then for a tool
// with parameters "<name>: <text>." for each in table order, the text
// followed by " (default <value>)" when the default is not null, then `returns`; the parts
// separated by single spaces.
std::string tool_description(const Tool& tool);

// The JSON Schema object of a tool's parameters: one property per parameter with its type
// and default, and the names without a default as "required". What a parameter means is
// said once, in the tool's description (see Param::description).
json input_schema(const Tool& tool);

// The tool's annotations in MCP form: readOnlyHint, and each other hint that differs from
// the value MCP gives it when left out; with the title when `with_title` (for the revisions
// that read the title nowhere else).
json annotations_json(const Tool& tool, bool with_title);

// Checks `arguments` (null or absent counts as {}) against the tool's parameters and
// returns every parameter with defaults filled in, or a message naming the parameter and
// what was expected. Arguments the tool does not know are ignored. A null given for a
// parameter that has a default takes the default.
sys::Expected<json> check_arguments(const Tool& tool, const json& arguments);

}  // namespace mcp
