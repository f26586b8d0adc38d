#include "fields/fields.h"

namespace fields {

json type_schema(const char* type) { return json{{"type", type}}; }

json array_schema(json items) { return json{{"type", "array"}, {"items", std::move(items)}}; }

json object_schema(const std::vector<Field>& fields) {
  json properties = json::object();
  json required = json::array();
  for (const Field& f : fields) {
    json prop = f.schema;
    if (f.nullable) prop["type"] = json::array({prop["type"], "null"});
    if (!f.description.empty()) prop["description"] = f.description;
    properties[f.name] = std::move(prop);
    if (!f.optional) required.push_back(f.name);
  }
  json schema = json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // Always written: a standard validator reads a member left out of "required" as optional.
  if (!required.empty()) schema["required"] = std::move(required);
  // No "additionalProperties": false. It would say what the table already makes true (no
  // record has a member its table lacks), at about five tokens an object in every tool list
  // a model reads; our own check holds every object to its properties regardless.
  return schema;
}

}  // namespace fields
