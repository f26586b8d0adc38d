#pragma once
// The MCP session over newline-delimited JSON-RPC, in both eras on one stream. After
// `initialize` (revisions up to 2025-11-25): version negotiation, ping, tools/list and
// tools/call, and questions of ours to the client (elicitation) with their own ids,
// matched to the client's answers. A request carrying the per-request `_meta` of revision
// 2026-07-28, or `server/discover`, is served in that era on its own (see era.h), also
// after an `initialize`; its questions travel in input-required results instead. Tool
// calls run on threads of their own, so a long wait (a QR code, a restart) never holds up
// other requests; every message is written whole, one line at a time, under one lock. A
// client that declares the views extension (mcp/ui.h), at `initialize` or per modern
// request, also gets the views as resources and the view-only tools.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/tool.h"
#include "mcp/ui.h"

namespace mcp {

// Protocol versions opened by `initialize`, newest first.
inline const std::vector<std::string> SUPPORTED_PROTOCOL_VERSIONS = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05", "2024-10-07"};

struct EventSource;  // mcp/events.h
struct Channel;      // mcp/events.h

struct ServerInfo {
  std::string name;
  std::string version;
  std::string title;
  // Told to the client in the initialize result; left out when empty.
  std::string instructions;
};

struct SessionOptions {
  int in_fd = 0;
  // Writes one complete message followed by a line break and flushes it.
  std::function<void(const std::string& line)> write_line;
  // How long running tool calls may go on after the input closed, their answers still
  // written; those still running then are cancelled. A store call, bounded by its own
  // limits, ends well within it.
  double drain_seconds = 3.0;
  // Tool calls running at once; a further call is refused until one ends.
  int max_concurrent_calls = 32;
  // How long a tool call waits for the client to answer a question of ours (elicitation)
  // before it goes on without one.
  double elicit_timeout_seconds = 120.0;
  // Nothing below is made at start: a session that never asks for it never pays for it.
  // The views offered as resources to a client that renders them (see mcp/ui.h), made when
  // a client first declares it does; none when empty.
  std::function<std::vector<View>()> views;
  // The events the program offers (see events.h), made when a client first declares the
  // extension; none when empty.
  std::function<std::shared_ptr<const EventSource>()> events;
  // The host's channel (see events.h), made when a session opens by `initialize`, which is
  // offered it; apart from the events, whose types and schemas such a session never asks
  // for. None when empty or when it makes nothing.
  std::function<std::shared_ptr<const Channel>()> channel;
  // The tool list as `tool_list_json` writes it from this session's table, for a client
  // that reads output schemas or not (`structured`) and renders views or not; written when
  // the program was built, so that listing the tools makes neither the table nor its
  // schemas. When empty, or when it answers an empty text, the list is made from the table.
  std::function<std::string_view(bool structured, bool views)> written_tool_list;
};

// One tool of the table, made on its own the first time a call names it: a call needs its
// own tool's handler and schemas, never the others'. `make` gives nothing for a tool this
// session leaves out. `name` is the name of the tool it makes.
struct ToolEntry {
  std::string name;
  std::function<std::optional<Tool>()> make;
};
// The tool table in its order, made when a client first calls a tool. The list is made from
// every entry only when no written list answers tools/list.
using ToolTable = std::vector<ToolEntry>;

// Serves until the input closes. Returns once every running tool call has ended, or once
// those still running after `drain_seconds` were cancelled and had a moment to stop (false
// when some still had not: the caller should then end the process). Returns true when all
// calls ended.
bool serve(std::function<ToolTable()> tools, const ServerInfo& info, const sys::Sys& sys,
           const SessionOptions& options);
// The same over a table already made.
bool serve(const std::vector<Tool>& tools, const ServerInfo& info, const sys::Sys& sys,
           const SessionOptions& options);

// The `tools` member of the tools/list result: `tools` in their order, each in the form a
// client of that kind reads. Revisions from 2025-06-18 on (`structured`) read a tool's title
// beside its name and its output schema; a client that renders `views` also gets the
// view-only tools and each tool's view.
json tool_list_json(const std::vector<Tool>& tools, bool structured, bool views);

// Writes a whole line to a file descriptor, retrying short writes.
void write_line_to_fd(int fd, const std::string& line);

// Exposed for tests: the result of a tool call as MCP puts it on the wire. With `output`
// (a session that speaks structured output, a tool that declares it) a Json or Nothing
// result also carries its structured part; a value outside the schema is a tool error.
json tool_result_json(Result result, const Output* output = nullptr);
json tool_error_json(const std::string& message);

}  // namespace mcp
