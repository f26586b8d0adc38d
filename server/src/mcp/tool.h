#pragma once
// The tool table: one ordered list of tools that is at once the tool list a client sees,
// the input schemas and the dispatch. Tool families (store, sending, link) each provide
// their entries; the registry puts them in their fixed order.
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sys/sys.h"

namespace mcp {

using json = nlohmann::ordered_json;

enum class ParamType {
  string,           // JSON string
  integer,          // JSON integer
  boolean,          // JSON boolean
  optional_string,  // JSON string or null
};

struct Param {
  std::string name;
  ParamType type;
  // Absent: the parameter is required. Present: filled in when the client leaves it out.
  std::optional<json> default_value;
  // What the parameter means, as a phrase that starts in lower case and has no final
  // period ("most messages to return"). The one text of the parameter: the tool's
  // description says it after the tool's purpose, with the default. The input schema does not
  // repeat it: every host hands the model the description, and a host that also passes
  // the schema on would have the model read each text twice.
  std::string description;
};

// MCP tool annotations, so that a host can ask the user before a message goes out.
struct Annotations {
  bool read_only = true;
  std::optional<bool> destructive;
  std::optional<bool> idempotent;
  std::optional<bool> open_world;
};

// Result kinds a handler gives back.
struct Text {
  std::string text;
};
struct Image {
  std::string png;      // raw PNG bytes; the MCP layer encodes them in Base64
  std::string caption;  // a text given before the image; none when empty
};
struct Nothing {};
// Several content blocks in their order: texts, and images or audio with their MIME type.
struct Block {
  enum class Kind { text, image, audio };
  Kind kind = Kind::text;
  std::string data;       // the text, or raw bytes that the MCP layer encodes in Base64
  std::string mime_type;  // of an image or audio
};
struct Blocks {
  std::vector<Block> blocks;
};
// A record, a list of records or a dictionary, with fields in their given order.
struct Json {
  json value;
  // Put in the result's `_meta`, which a host hands to a view and not to the model; null
  // for none.
  json meta = nullptr;
  // Also given as `structuredContent`, the text then compact: for results read by views.
  bool structured = false;
};
using Result = std::variant<Nothing, Text, Image, Json, Blocks>;

// The outcome of asking the client a question through MCP elicitation.
struct ElicitReply {
  enum class Status {
    answered,     // the client answered; `result` holds its result object (action, content)
    error,        // the client answered with an error; `error` holds its message
    unsupported,  // the client did not declare the elicitation capability (form mode)
    closed,       // the input closed before an answer came
    cancelled,    // the tool call itself was cancelled while waiting
    timed_out,    // no answer within the session's time limit
  };
  Status status = Status::unsupported;
  json result;
  std::string error;
};

// What a tool's result looks like to a client of structured output (revisions 2025-06-18
// on): the JSON Schema of the structured part, always an object. A tool with an output
// returns Json, or Nothing when it has a `member`; Text, Image and Blocks results carry no
// structured part.
struct Output {
  json schema;
  // Empty: the result is itself the object the schema describes (a record, a dictionary).
  // Otherwise the structured part is {member: result}, and nothing is {member: null}: a
  // list or an absent record needs an object around it.
  std::string member = {};
};

// The largest tool result, counted in bytes of its text (a Json result as printed, an
// image as Base64). MCP hosts cut answers at about 1 MiB or 25,000 tokens, so 8 MiB is
// far above any useful answer and still near what a host accepts; a larger result
// becomes a tool error that asks for a narrower call, never a truncated answer. The
// structured part repeats the text's data, so a message on the wire may be about twice
// this; the bound stays on the text, the part every host reads.
inline constexpr std::size_t MAX_RESULT_BYTES = 8 * 1024 * 1024;

// The tool error for a result of `size` bytes (nothing when the size is unknown) that
// passed MAX_RESULT_BYTES.
std::string result_too_large_message(std::optional<std::size_t> size = std::nullopt);

// What a running handler may use besides its arguments.
struct CallContext {
  const sys::Sys& sys;
  // Sends an MCP progress notification when the client asked for progress; otherwise a no-op.
  std::function<void(double progress, std::optional<double> total, const std::string& message)>
      progress = [](double, std::optional<double>, const std::string&) {};
  // True once the client cancelled this request; long waits stop early when it is.
  std::function<bool()> cancelled = [] { return false; };
  // Asks the person at the client (form mode) and waits, bounded, for the answer. The
  // default, for handlers run outside a session, has nobody to ask.
  // In a call of revision 2026-07-28 it does not return the first time: there is no
  // request of ours to wait on, so it throws out of the handler and the call ends with an
  // input-required result carrying the question. The answer arrives with the client's
  // retry of the call, which runs the handler again from its start; the same question then
  // returns it. So a handler asks before it does anything it must not do twice, and lets
  // what `elicit` throws pass.
  std::function<ElicitReply(const std::string& message, const json& requested_schema)> elicit =
      [](const std::string&, const json&) { return ElicitReply{}; };
  // The longest `elicit` waits, for texts that tell the person about it.
  double elicit_timeout_seconds = 0;
  // The client renders views (it declared io.modelcontextprotocol/ui, see mcp/ui.h).
  bool views = false;
  // The client's revision has audio content in tool results.
  bool audio = true;
  // What a handler puts here lives until the call's answer has been written: a large
  // answer's claim on the server's memory, held while the answer is built and sent.
  std::shared_ptr<void> held_until_answered;
};

// `args` has been checked against the parameters and carries every parameter, defaults
// filled in. An exception escaping the handler becomes a tool error carrying its message.
using Handler = std::function<Result(const json& args, CallContext& ctx)>;

// What a client sees as the tool's description is `description`, then the parameter
// section written from `params`, then `returns` (see mcp::tool_description).
struct Tool {
  std::string name;
  std::string title;
  std::string description;  // what the tool does
  std::vector<Param> params;
  // What the tool gives back and any advice, after the parameter section; may be empty.
  std::string returns = {};
  Annotations annotations;
  // Left out of the table in read-only mode: the tool acts on the account or writes through
  // it. Set where the tool is defined, so a new tool cannot miss a list kept elsewhere.
  bool acts_on_account = false;
  Handler handler;
  // The view (a ui:// resource) a host that renders views shows this tool's result in; told
  // only to such hosts. Empty: none.
  std::string view = {};
  // Called by the view alone: listed and callable only for hosts that render views, which
  // keep it from the model.
  bool view_only = false;
  // Its structured form; none for a tool whose answer is text or an image.
  std::optional<Output> output = std::nullopt;
};

}  // namespace mcp
