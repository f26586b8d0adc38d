#include "mcp/schema.h"

#include <cmath>
#include <limits>

namespace mcp {
namespace {

const char* type_word(ParamType t) {
  switch (t) {
    case ParamType::string:
      return "a string";
    case ParamType::integer:
      return "an integer";
    case ParamType::boolean:
      return "a boolean";
    case ParamType::optional_string:
      return "a string or null";
  }
  return "a value";
}

// JavaScript clients have one number type, so 5.0 arrives for 5 now and then; a float
// with no fractional part and in range is taken as the integer it denotes.
bool as_integer(const json& v, json& out) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return false;
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15) {
      out = static_cast<std::int64_t>(d);
      return true;
    }
  }
  return false;
}

}  // namespace

const char* json_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "an integer";
    case json::value_t::number_float:
      return "a number";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    default:
      return "a value";
  }
}

std::string tool_description(const Tool& tool) {
  // One paragraph: a model reads it as well as a list, and the line breaks and bullets of a
  // list cost about a twentieth of the whole tool list. Each parameter's sentence opens with
  // its name, as the input schema names it, which is heading enough.
  std::string text = tool.description;
  if (!tool.params.empty()) {
    for (const Param& p : tool.params) {
      text += " " + p.name + ": " + p.description;
      if (p.default_value && !p.default_value->is_null()) {
        text += " (default " + p.default_value->dump() + ")";
      }
      text += ".";
    }
  }
  if (!tool.returns.empty()) text += " " + tool.returns;
  return text;
}

json input_schema(const Tool& tool) {
  json properties = json::object();
  json required = json::array();
  for (const Param& p : tool.params) {
    json prop = json::object();
    switch (p.type) {
      case ParamType::string:
        prop["type"] = "string";
        break;
      case ParamType::integer:
        prop["type"] = "integer";
        break;
      case ParamType::boolean:
        prop["type"] = "boolean";
        break;
      case ParamType::optional_string:
        prop["type"] = json::array({"string", "null"});
        break;
    }
    if (p.default_value) {
      prop["default"] = *p.default_value;
    } else {
      required.push_back(p.name);
    }
    properties[p.name] = prop;
  }
  json schema = json::object();
  schema["type"] = "object";
  schema["properties"] = properties;
  if (!required.empty()) schema["required"] = required;
  return schema;
}

json annotations_json(const Tool& tool, bool with_title) {
  // MCP reads a hint that is left out as its cautious value: destructive, not idempotent,
  // open world. Such a hint tells a host nothing it does not assume, so only the others are
  // given; readOnlyHint always, since a host decides by it whether to ask before a call, and
  // destructiveHint for every tool that writes, as extension directories ask for it.
  const Annotations& h = tool.annotations;
  json a = json::object();
  if (with_title) a["title"] = tool.title;
  a["readOnlyHint"] = h.read_only;
  if (!h.read_only && h.destructive) a["destructiveHint"] = *h.destructive;
  if (h.idempotent == true) a["idempotentHint"] = true;
  if (h.open_world == false) a["openWorldHint"] = false;
  return a;
}

sys::Expected<json> check_arguments(const Tool& tool, const json& arguments) {
  if (!arguments.is_null() && !arguments.is_object()) {
    return sys::Unexpected{std::string("Arguments of ") + tool.name +
                           " must be a JSON object, got " + json_kind(arguments)};
  }
  json out = json::object();
  for (const Param& p : tool.params) {
    const json* given = nullptr;
    if (arguments.is_object()) {
      auto it = arguments.find(p.name);
      if (it != arguments.end()) given = &*it;
    }
    if (!given || (given->is_null() && p.type != ParamType::optional_string)) {
      if (p.default_value) {
        out[p.name] = *p.default_value;
        continue;
      }
      if (!given) {
        return sys::Unexpected{"Missing required parameter '" + p.name + "' (expected " +
                               type_word(p.type) + ")"};
      }
    }
    const json& v = *given;
    bool ok = false;
    json value = v;
    switch (p.type) {
      case ParamType::string:
        ok = v.is_string();
        break;
      case ParamType::optional_string:
        ok = v.is_string() || v.is_null();
        break;
      case ParamType::boolean:
        ok = v.is_boolean();
        break;
      case ParamType::integer:
        ok = as_integer(v, value);
        break;
    }
    if (!ok) {
      return sys::Unexpected{"Parameter '" + p.name + "' must be " + type_word(p.type) + ", got " +
                             json_kind(v)};
    }
    out[p.name] = value;
  }
  return out;
}

}  // namespace mcp
