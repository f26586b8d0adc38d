#include "mcp/era.h"

#include "mcp/jsonrpc.h"

namespace mcp {
namespace {

const json* meta_of(const json& params) {
  if (!params.is_object()) return nullptr;
  auto it = params.find("_meta");
  if (it == params.end() || !it->is_object()) return nullptr;
  return &*it;
}

EnvelopeFault invalid(const std::string& message) { return {INVALID_PARAMS, message, json()}; }

}  // namespace

bool has_structured_output(const std::string& version) {
  // Revisions are dates, so their text order is their order.
  return version.empty() || version >= "2025-06-18";
}

bool has_audio_content(const std::string& version) {
  return version.empty() || version >= "2025-03-26";
}

std::vector<std::string> all_protocol_versions(const std::vector<std::string>& legacy) {
  std::vector<std::string> all = {MODERN_PROTOCOL_VERSION};
  all.insert(all.end(), legacy.begin(), legacy.end());
  return all;
}

bool is_modern_request(const std::string& method, const json& params) {
  if (method == "initialize") return false;
  if (method == "server/discover") return true;
  const json* meta = meta_of(params);
  if (!meta) return false;
  for (const char* key :
       {PROTOCOL_VERSION_KEY, CLIENT_CAPABILITIES_KEY, CLIENT_INFO_KEY, LOG_LEVEL_KEY}) {
    if (meta->contains(key)) return true;
  }
  return false;
}

std::variant<Envelope, EnvelopeFault> read_envelope(const json& params,
                                                    const std::vector<std::string>& supported) {
  const json* meta = meta_of(params);
  if (!meta) {
    return invalid(std::string("Invalid params: the request has no _meta; protocol revision ") +
                   MODERN_PROTOCOL_VERSION + " requires " + PROTOCOL_VERSION_KEY + " and " +
                   CLIENT_CAPABILITIES_KEY + " in it");
  }
  auto version = meta->find(PROTOCOL_VERSION_KEY);
  if (version == meta->end() || !version->is_string()) {
    return invalid(std::string("Invalid params: _meta needs ") + PROTOCOL_VERSION_KEY +
                   " as a string");
  }
  Envelope env;
  env.version = version->get<std::string>();
  if (env.version != MODERN_PROTOCOL_VERSION) {
    // A version opened by `initialize` is listed too, but is no use here: those are spoken
    // only after the handshake.
    json data = json::object();
    data["supported"] = supported;
    data["requested"] = env.version;
    return EnvelopeFault{UNSUPPORTED_PROTOCOL_VERSION, "Unsupported protocol version", data};
  }
  auto caps = meta->find(CLIENT_CAPABILITIES_KEY);
  if (caps == meta->end() || !caps->is_object()) {
    return invalid(std::string("Invalid params: _meta needs ") + CLIENT_CAPABILITIES_KEY +
                   " as an object");
  }
  env.capabilities = *caps;
  auto info = meta->find(CLIENT_INFO_KEY);
  if (info != meta->end() && !info->is_object()) {
    return invalid(std::string("Invalid params: ") + CLIENT_INFO_KEY + " must be an object");
  }
  return env;
}

bool can_elicit_form(const json& capabilities) {
  if (!capabilities.is_object()) return false;
  auto it = capabilities.find("elicitation");
  if (it == capabilities.end() || !it->is_object()) return false;
  return it->contains("form") || !it->contains("url");
}

json complete_result(json result, const json& server_info) {
  result["resultType"] = "complete";
  if (!result.contains("_meta") || !result["_meta"].is_object()) result["_meta"] = json::object();
  result["_meta"][SERVER_INFO_KEY] = server_info;
  return result;
}

json input_required_result(const std::string& key, const std::string& message,
                           const json& requested_schema, const std::string& request_state,
                           const json& server_info) {
  json params = json::object();
  params["mode"] = "form";
  params["message"] = message;
  params["requestedSchema"] = requested_schema;
  json request = json::object();
  request["method"] = "elicitation/create";
  request["params"] = params;
  json result = json::object();
  result["resultType"] = "input_required";
  result["inputRequests"] = json{{key, request}};
  result["requestState"] = request_state;
  result["_meta"] = json{{SERVER_INFO_KEY, server_info}};
  return result;
}

}  // namespace mcp
