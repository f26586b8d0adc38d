#include "mcp/ui.h"

#include "mcp/jsonrpc.h"

namespace mcp {
namespace {

// What the views need of the host's sandbox: nothing beyond the default policy. Every list is
// given empty rather than left out, so a host reading it sees that no origin is asked for:
// the views fetch nothing, embed nothing, and reach the server only through the host.
json view_ui_meta() {
  json csp = json::object();
  csp["connectDomains"] = json::array();
  csp["resourceDomains"] = json::array();
  csp["frameDomains"] = json::array();
  csp["baseUriDomains"] = json::array();
  json ui = json::object();
  ui["csp"] = csp;
  ui["permissions"] = json::object();
  ui["prefersBorder"] = true;
  return ui;
}

}  // namespace

bool declares_ui(const json& capabilities) {
  if (!capabilities.is_object()) return false;
  auto ext = capabilities.find("extensions");
  if (ext == capabilities.end() || !ext->is_object()) return false;
  auto ui = ext->find(UI_EXTENSION);
  if (ui == ext->end() || !ui->is_object()) return false;
  auto types = ui->find("mimeTypes");
  if (types == ui->end() || !types->is_array()) return false;
  for (const json& t : *types) {
    if (t == UI_MIME_TYPE) return true;
  }
  return false;
}

void add_ui_capabilities(json& capabilities) {
  capabilities["resources"] = json{{"listChanged", false}};
  capabilities["extensions"][UI_EXTENSION] = json::object();
}

json tool_ui_meta(const Tool& tool) {
  if (tool.view.empty()) return nullptr;
  json ui = json::object();
  ui["resourceUri"] = tool.view;
  if (tool.view_only) ui["visibility"] = json::array({"app"});
  return json{{"ui", ui}};
}

json resources_list_result(const std::vector<View>& views) {
  json list = json::array();
  for (const View& v : views) {
    json entry = json::object();
    entry["uri"] = v.uri;
    entry["name"] = v.name;
    entry["title"] = v.title;
    entry["description"] = v.description;
    entry["mimeType"] = UI_MIME_TYPE;
    entry["_meta"] = json{{"ui", view_ui_meta()}};
    list.push_back(entry);
  }
  return json{{"resources", list}};
}

std::variant<json, ReadFault> resources_read_result(const std::vector<View>& views,
                                                    const json& params) {
  if (!params.is_object() || !params.contains("uri") || !params["uri"].is_string()) {
    return ReadFault{INVALID_PARAMS, "resources/read needs a resource URI in params.uri", json()};
  }
  const std::string uri = params["uri"].get<std::string>();
  for (const View& v : views) {
    if (v.uri != uri) continue;
    json content = json::object();
    content["uri"] = v.uri;
    content["mimeType"] = UI_MIME_TYPE;
    content["text"] = v.html;
    content["_meta"] = json{{"ui", view_ui_meta()}};
    return json{{"contents", json::array({content})}};
  }
  return ReadFault{RESOURCE_NOT_FOUND, "Resource not found: " + uri, json{{"uri", uri}}};
}

}  // namespace mcp
