// A tool's result and our errors as they go on the wire: the content list of each result
// kind, the bound on a result's size, and the identity we put in modern results.
#include "mcp/session_state.h"
#include "sys/digest.h"

namespace mcp {
namespace detail {

json server_info_json(const State& st) {
  json server_info = json::object();
  server_info["name"] = st.info.name;
  server_info["version"] = st.info.version;
  if (!st.info.title.empty()) server_info["title"] = st.info.title;
  return server_info;
}

json error_with_data(const json& id, int code, const std::string& message, const json& data) {
  json e = make_error(id, code, message);
  if (!data.is_null()) e["error"]["data"] = data;
  return e;
}

}  // namespace detail

std::string result_too_large_message(std::optional<std::size_t> size) {
  std::string what = size ? "The result is " + std::to_string(*size) + " bytes, more than the "
                          : std::string("The result would be more than the ");
  return what + std::to_string(MAX_RESULT_BYTES) +
         " bytes a tool result may have. Narrow the call: ask for fewer results with `limit` "
         "and step through them with `page`.";
}

json tool_result_json(const Result& result) {
  json content = json::array();
  if (const auto* t = std::get_if<Text>(&result)) {
    if (t->text.size() > MAX_RESULT_BYTES)
      return tool_error_json(result_too_large_message(t->text.size()));
    content.push_back(json{{"type", "text"}, {"text", t->text}});
  } else if (const auto* img = std::get_if<Image>(&result)) {
    std::string data = sys::base64(img->png);
    if (data.size() > MAX_RESULT_BYTES)
      return tool_error_json(result_too_large_message(data.size()));
    content.push_back(
        json{{"type", "image"}, {"data", std::move(data)}, {"mimeType", "image/png"}});
  } else if (const auto* j = std::get_if<Json>(&result)) {
    std::string printed =
        j->value.dump(j->structured ? -1 : 2, ' ', false, json::error_handler_t::replace);
    if (printed.size() > MAX_RESULT_BYTES)
      return tool_error_json(result_too_large_message(printed.size()));
    content.push_back(json{{"type", "text"}, {"text", std::move(printed)}});
    json r = json{{"content", content}};
    if (j->structured) r["structuredContent"] = j->value;
    if (!j->meta.is_null()) r["_meta"] = j->meta;
    return r;
  }
  return json{{"content", content}};
}

json tool_error_json(const std::string& message) {
  json r = json::object();
  r["content"] = json::array({json{{"type", "text"}, {"text", message}}});
  r["isError"] = true;
  return r;
}

}  // namespace mcp
