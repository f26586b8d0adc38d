/*
 * Checks a JSON value against a subset of JSON Schema (type, enum, required, properties,
 * additionalProperties, items and local $ref), and builds the output schema of a tool whose
 * structured result sits under one member. schema_mismatch starts a recursive walk at the root
 * with an empty path. Each step extends the path with a member name or an array index, and the
 * first mismatch found comes back as "path: reason". The root schema is passed down every call so
 * that $ref pointers resolve against it. The checks run in a fixed order: type, then enum, then
 * object members, then array items.
 */
#include "mcp/output.h"

#include "mcp/schema.h"

namespace mcp {
namespace {

// Maps a schema type name onto the json library's kind tests. "integer" admits only numbers stored
// as integers, so 1.5 and "1" fail, while "number" takes integers and floats alike. An unknown
// name never matches.
bool has_type(const json& value, const std::string& type) {
  if (type == "null") return value.is_null();
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "integer") return value.is_number_integer();
  if (type == "number") return value.is_number();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  return false;
}

// Puts the article before the type name to match json_kind's wording: "integer" gives "an integer"
// and "string" gives "a string", while "null" stays bare.
std::string article(const std::string& type) {
  if (type == "null") return "null";
  return (type == "integer" || type == "array" || type == "object" ? "an " : "a ") + type;
}

// Returns the first place where value leaves schema, or nothing if it fits; where is the pointer
// path built so far and is empty at the root.
std::optional<std::string> mismatch_at(const json& root, const std::string& where,
                                       const json& schema, const json& value) {
  // A $ref stands for the whole node, so its siblings are not checked. substr(1) drops the leading
  // "#", turning "#/$defs/entry" into the pointer "/$defs/entry", and root.at throws if that
  // pointer does not resolve.
  if (auto ref = schema.find("$ref"); ref != schema.end()) {
    // Only references into the schema's own "$defs" are written here.
    return mismatch_at(root, where, root.at(json::json_pointer(ref->get<std::string>().substr(1))),
                       value);
  }
  // An empty path is shown as "/", so a failure at the root reads "/: expected an object, got an
  // array".
  auto fail = [&](const std::string& what) {
    return std::optional<std::string>((where.empty() ? "/" : where) + ": " + what);
  };
  if (auto t = schema.find("type"); t != schema.end()) {
    auto name = [](const json& type) -> const std::string& {
      return type.get_ref<const std::string&>();
    };
    bool fits = false;
    if (t->is_array()) {
      // A type list such as ["string","null"] fits if any one of its entries does.
      for (const auto& type : *t) fits = fits || has_type(value, name(type));
    } else {
      fits = has_type(value, name(*t));
    }
    if (!fits) {
      std::string expected;
      // A single type is wrapped in a one-element array so that both forms build the message the
      // same way; ["string","null"] gives "a string or null".
      for (const auto& type : t->is_array() ? *t : json::array({*t})) {
        expected += (expected.empty() ? "" : " or ") + article(name(type));
      }
      return fail("expected " + expected + ", got " + json_kind(value));
    }
  }
  if (auto e = schema.find("enum"); e != schema.end()) {
    bool listed = false;
    // Entries are compared by json equality, so 1 and "1" are different entries.
    for (const auto& one : *e) listed = listed || one == value;
    if (!listed) return fail("expected one of " + e->dump() + ", got " + value.dump());
  }
  if (value.is_object()) {
    // Looked up, not copied: a long list checks the same few schema objects many times.
    const auto properties = schema.find("properties");
    const bool has_properties = properties != schema.end() && properties->is_object();
    // Required members are checked before any member's value, so a missing member is reported even
    // when another member is also wrong.
    if (auto required = schema.find("required"); required != schema.end()) {
      for (const auto& name : *required) {
        if (!value.contains(name.get<std::string>())) {
          return fail("lacks the member \"" + name.get<std::string>() + "\"");
        }
      }
    }
    // An object with properties has those and no others, whatever the schema leaves unsaid:
    // ours never say "additionalProperties", and only an explicit true opens one.
    const auto additional = schema.find("additionalProperties");
    // The object is closed when additionalProperties is false, or when that member is absent and
    // properties exist; an explicit true, or a schema without properties, lets unknown members
    // pass.
    const bool closed = additional != schema.end() ? *additional == false : has_properties;
    // Members are walked in the object's own order, and the first unknown or mismatched member
    // ends the check.
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto p = has_properties ? properties->find(it.key()) : schema.end();
      if (!has_properties || p == properties->end()) {
        if (closed) {
          return fail("has the member \"" + it.key() + "\", which the schema does not know");
        }
        continue;
      }
      // Recurses with the key appended, so "/entries", then "/0", then "/flag" build
      // "/entries/0/flag".
      if (auto why = mismatch_at(root, where + "/" + it.key(), *p, it.value())) return why;
    }
  }
  if (value.is_array()) {
    // The one "items" schema is applied to every element, and an empty array always passes.
    if (auto items = schema.find("items"); items != schema.end()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto why = mismatch_at(root, where + "/" + std::to_string(i), *items, value[i]))
          return why;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Builds an object schema with one required member holding value_schema, which may be null when
// nullable is set; the member name is kept beside the schema so that a result can be wrapped under
// it.
Output wrapped_output(const std::string& member, json value_schema, bool nullable) {
  return {.schema = object_schema(
              {{.name = member, .schema = std::move(value_schema), .nullable = nullable}}),
          .member = member};
}

// The schema also serves as the root for $ref lookups.
std::optional<std::string> schema_mismatch(const json& schema, const json& value) {
  return mismatch_at(schema, "", schema, value);
}

}  // namespace mcp
