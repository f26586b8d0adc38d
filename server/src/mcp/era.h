#pragma once
// The two eras of MCP on one stream. The revision of 2026-07-28 has no handshake: each
// request names its protocol version and the client's capabilities in `_meta`, results
// carry `resultType`, and input from the person comes back on a retry of the request.
// Earlier revisions open with `initialize`. This module tells the eras apart per request
// and reads and writes the modern envelope; the session does the rest.
#include <string>
#include <variant>
#include <vector>

#include "mcp/tool.h"

namespace mcp {

inline constexpr char MODERN_PROTOCOL_VERSION[] = "2026-07-28";

inline constexpr char PROTOCOL_VERSION_KEY[] = "io.modelcontextprotocol/protocolVersion";
inline constexpr char CLIENT_CAPABILITIES_KEY[] = "io.modelcontextprotocol/clientCapabilities";
inline constexpr char CLIENT_INFO_KEY[] = "io.modelcontextprotocol/clientInfo";
inline constexpr char LOG_LEVEL_KEY[] = "io.modelcontextprotocol/logLevel";
inline constexpr char SERVER_INFO_KEY[] = "io.modelcontextprotocol/serverInfo";

// The modern error for a request naming a version we do not serve; its data lists ours.
inline constexpr int UNSUPPORTED_PROTOCOL_VERSION = -32022;

// How long a client may take our tool list and discovery answer as fresh. Both are fixed
// for the life of the process (the settings are read at start-up), and a host that starts
// the server with other settings starts a new process; an hour keeps a host that caches
// across restarts from showing a stale list for long.
inline constexpr long long LIST_TTL_MS = 60LL * 60 * 1000;

// Every version we speak: the modern one first, then those opened by `initialize`.
std::vector<std::string> all_protocol_versions(const std::vector<std::string>& legacy);

// True when a session of `version` has structured tool output (outputSchema, and
// structuredContent in results): 2025-06-18 and later, and a client that never said (no
// `initialize`), which gets our newest. Earlier revisions do not know the fields, so their
// clients would only carry each result's data twice and a longer tool list for nothing.
bool has_structured_output(const std::string& version);

// True when a session of `version` knows audio content in tool results: 2025-03-26 and
// later, and a client that never said. An older client may refuse a result holding a
// content type it does not know.
bool has_audio_content(const std::string& version);

// True when a request asks for the modern era: it is `server/discover`, or its `_meta`
// carries any of the per-request protocol fields. `initialize` is never modern.
bool is_modern_request(const std::string& method, const json& params);

// What a modern request declares about itself.
struct Envelope {
  std::string version;
  json capabilities = json::object();
};

// Why a modern request is refused before its method is looked at: the JSON-RPC error.
struct EnvelopeFault {
  int code = 0;
  std::string message;
  json data;  // null when the error carries none
};

// Reads the envelope of a modern request. A missing or mistyped required field is
// INVALID_PARAMS; a version other than MODERN_PROTOCOL_VERSION is
// UNSUPPORTED_PROTOCOL_VERSION listing `supported`.
std::variant<Envelope, EnvelopeFault> read_envelope(const json& params,
                                                    const std::vector<std::string>& supported);

// True when the capabilities allow a form-mode elicitation: an elicitation capability that
// names form, or names no mode (before modes existed, an empty object was the whole of it).
bool can_elicit_form(const json& capabilities);

// A complete modern result: `result` with resultType "complete" and our identity in _meta.
json complete_result(json result, const json& server_info);

// An input-required result asking one form question under `key`, with `request_state`
// for the client to echo on its retry.
json input_required_result(const std::string& key, const std::string& message,
                           const json& requested_schema, const std::string& request_state,
                           const json& server_info);

}  // namespace mcp
