#pragma once
// Output schemas of tool results, written from each record's field table (fields/fields.h)
// as the input schemas are written from the parameters, and the check of a value against one.
#include <optional>
#include <string>
#include <vector>

#include "fields/fields.h"
#include "mcp/tool.h"

namespace mcp {

// The field tables and the schemas written from them (fields/fields.h), under the names
// the tools use.
using fields::array_schema;
using fields::Field;
using fields::object_schema;
using fields::type_schema;

// The output of a tool whose structured part is {member: result}: a list, or a record that
// may be nothing (`nullable`).
Output wrapped_output(const std::string& member, json value_schema, bool nullable = false);

// Where and how `value` leaves `schema` ("/chats/0/name: expected a string or null, got an
// integer"); nothing when it fits. An object schema with properties admits no other member
// unless it says "additionalProperties": true.
std::optional<std::string> schema_mismatch(const json& schema, const json& value);

}  // namespace mcp
