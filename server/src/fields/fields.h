#pragma once
// A record's fields as one table, from which both its JSON form and the JSON Schema of that
// form are written, so the two cannot disagree. Below the store, the policy and the MCP
// layer: a record's module declares its table, the tools hand the schema on as the tool's
// output. The schemas use a small subset of JSON Schema: "type" (one type, or one and
// "null"), "properties" and "required", "items", "enum", "description", and "$ref" to a
// schema under the root's "$defs". An object has exactly its properties: the schema leaves
// "additionalProperties" unsaid, and the server's own check (mcp::schema_mismatch) holds
// every object with properties closed.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace fields {

using json = nlohmann::ordered_json;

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
// An object of exactly these members, in this order, and no others; "required" names every
// member that is not optional.
json object_schema(const std::vector<Field>& fields);

// One row of a record's table: its name in the JSON form, its value there, and the schema
// of that value. Tables are constant arrays, built by the compiler.
template <typename R>
struct Member {
  const char* name;
  json (*value)(const R&);
  Field (*field)(const char* name);
};

template <typename R, std::size_t N>
json record_json(const R& record, const Member<R> (&table)[N]) {
  json out = json::object();
  for (const Member<R>& m : table) out[m.name] = m.value(record);
  return out;
}

template <typename R, std::size_t N>
json record_schema(const Member<R> (&table)[N]) {
  std::vector<Field> all;
  all.reserve(N);
  for (const Member<R>& m : table) all.push_back(m.field(m.name));
  return object_schema(all);
}

}  // namespace fields
