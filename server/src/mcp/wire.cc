// A tool's result and our errors as they go on the wire: the content list of each result
// kind, the bound on a result's size, and the identity we put in modern results.
#include "mcp/output.h"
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

json tool_result_json(Result result, const Output* output) {
  json content = json::array();
  json structured;  // null: the result carries no structured part
  json unchecked;   // a structured part without a schema
  json meta;        // the result's `_meta`, for a view and never for the model
  if (auto* t = std::get_if<Text>(&result)) {
    if (t->text.size() > MAX_RESULT_BYTES)
      return tool_error_json(result_too_large_message(t->text.size()));
    // Moved, not copied: a text near the bound is megabytes, held once per running call.
    content.push_back(json{{"type", "text"}, {"text", std::move(t->text)}});
  } else if (const auto* img = std::get_if<Image>(&result)) {
    std::string data = sys::base64(img->png);
    if (data.size() + img->caption.size() > MAX_RESULT_BYTES)
      return tool_error_json(result_too_large_message(data.size() + img->caption.size()));
    if (!img->caption.empty()) content.push_back(json{{"type", "text"}, {"text", img->caption}});
    content.push_back(
        json{{"type", "image"}, {"data", std::move(data)}, {"mimeType", "image/png"}});
  } else if (const auto* b = std::get_if<Blocks>(&result)) {
    // The bound is on the whole answer, as the host receives it.
    std::size_t size = 0;
    for (const Block& block : b->blocks) {
      if (block.kind == Block::Kind::text) {
        content.push_back(json{{"type", "text"}, {"text", block.data}});
        size += block.data.size();
        continue;
      }
      std::string data = sys::base64(block.data);
      size += data.size();
      content.push_back(json{{"type", block.kind == Block::Kind::image ? "image" : "audio"},
                             {"data", std::move(data)},
                             {"mimeType", block.mime_type}});
    }
    if (size > MAX_RESULT_BYTES) return tool_error_json(result_too_large_message(size));
  } else if (auto* j = std::get_if<Json>(&result)) {
    std::string printed = j->value.dump(-1, ' ', false, json::error_handler_t::replace);
    if (printed.size() > MAX_RESULT_BYTES)
      return tool_error_json(result_too_large_message(printed.size()));
    content.push_back(json{{"type", "text"}, {"text", std::move(printed)}});
    meta = std::move(j->meta);
    if (output) {
      structured = output->member.empty() ? std::move(j->value)
                                          : json{{output->member, std::move(j->value)}};
    } else if (j->structured) {
      // A result read by a view, which takes the structured part; no schema is declared
      // for it, since the model never calls the tool.
      unchecked = std::move(j->value);
    }
  } else if (output && !output->member.empty()) {
    structured = json{{output->member, nullptr}};
  }
  json r = json{{"content", std::move(content)}};
  if (!structured.is_null()) {
    // A client that declared structured output may hold us to the schema and refuse the
    // whole answer, so a value the store or the bridge gave outside it (a flag stored as
    // text, say) is said plainly, with the data, rather than sent as a broken answer.
    if (auto why = schema_mismatch(output->schema, structured)) {
      std::string message = "The result does not fit this tool's output schema (" + *why +
                            "). The result as text: " +
                            (r["content"].empty() ? std::string("nothing")
                                                  : r["content"][0]["text"].get<std::string>());
      if (message.size() > MAX_RESULT_BYTES)
        return tool_error_json(result_too_large_message(message.size()));
      return tool_error_json(message);
    }
    r["structuredContent"] = std::move(structured);
  } else if (!unchecked.is_null()) {
    r["structuredContent"] = std::move(unchecked);
  }
  if (!meta.is_null()) r["_meta"] = std::move(meta);
  return r;
}

json tool_error_json(const std::string& message) {
  json r = json::object();
  r["content"] = json::array({json{{"type", "text"}, {"text", message}}});
  r["isError"] = true;
  return r;
}

}  // namespace mcp
