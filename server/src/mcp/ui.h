#pragma once
// The views extension of MCP (io.modelcontextprotocol/ui): HTML views a host shows inside the
// conversation, offered as ui:// resources to a client that declared it renders them. A client
// that did not declare it sees none of it: no resources capability, no view tools, no _meta.ui.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp/tool.h"

namespace mcp {

inline constexpr char UI_EXTENSION[] = "io.modelcontextprotocol/ui";
inline constexpr char UI_MIME_TYPE[] = "text/html;profile=mcp-app";

// The JSON-RPC error of a resources/read for a URI we do not have.
inline constexpr int RESOURCE_NOT_FOUND = -32002;

// One view: a self-contained HTML document.
struct View {
  std::string uri;  // ui://...
  std::string name;
  std::string title;
  std::string description;
  // The document where the program holds it (a constant built in): read, never copied, until
  // a client reads the resource.
  std::string_view html;
};

// True when `capabilities` (a client's, at initialize or in a modern request's _meta) declare
// the extension with our MIME type among its mimeTypes.
bool declares_ui(const json& capabilities);

// The server capabilities added for such a client: resources, and the extension itself.
void add_ui_capabilities(json& capabilities);

// The tool's `_meta` for such a client, or null when the tool has no view.
json tool_ui_meta(const Tool& tool);

// The result of resources/list.
json resources_list_result(const std::vector<View>& views);

// A read refused: the JSON-RPC error.
struct ReadFault {
  int code = 0;
  std::string message;
  json data;
};

// The result of resources/read for `params`, or why there is none.
std::variant<json, ReadFault> resources_read_result(const std::vector<View>& views,
                                                    const json& params);

}  // namespace mcp
