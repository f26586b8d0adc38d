#pragma once
// Output schemas of tool results, written from a table of fields beside each record type as
// the input schemas are written from the parameters, and the check of a value against one.
// The schemas use a small strict subset of JSON Schema: "type" (one type, or one and
// "null"), "properties" with "additionalProperties" false (and "required" beside optional members),
// "items", "enum", "description", and "$ref" to a schema under the root's "$defs".
#include <optional>
#include <string>
#include <vector>

#include "mcp/tool.h"

namespace mcp {

// One member of a record's JSON form.
struct Field {
  std::string name;
  json schema;            // its value: type_schema("string"), array_schema(...), object_schema(...)
  bool nullable = false;  // null is one of its values
  bool optional = false;  // it may be left out; every other member is required
  // Only what the name does not say (the text form of a time, what a null means).
  std::string description = {};
};

// {"type": type}, for "string", "integer", "boolean".
json type_schema(const char* type);
json array_schema(json items);
// An object of exactly these members, in this order, and no others; "required" names the
// members that are always there only when some member is optional.
json object_schema(const std::vector<Field>& fields);

// The output of a tool whose structured part is {member: result}: a list, or a record that
// may be nothing (`nullable`).
Output wrapped_output(const std::string& member, json value_schema, bool nullable = false);

// Where and how `value` leaves `schema` ("/chats/0/name: expected a string or null, got an
// integer"); nothing when it fits.
std::optional<std::string> schema_mismatch(const json& schema, const json& value);

}  // namespace mcp
