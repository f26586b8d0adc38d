#pragma once
// JSON-RPC 2.0 framing over newline-delimited streams: a bounded line reader, and the
// shapes of responses, errors and notifications.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/tool.h"

namespace mcp {

// The longest line the server reads. A request is a few hundred bytes; the limit only
// keeps a runaway or hostile peer from making us buffer without bound.
inline constexpr std::size_t MAX_LINE_BYTES = 4 * 1024 * 1024;

// The deepest nesting of arrays and objects a message may have (the message itself is
// level 1). The deepest request a client sends nests about six levels, so 64 leaves room
// for any real client; the limit exists because copying, printing and destroying a JSON
// value recurse once per level, and a line of 100,000 brackets would overflow the stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

enum ErrorCode {
  PARSE_ERROR = -32700,
  INVALID_REQUEST = -32600,
  METHOD_NOT_FOUND = -32601,
  INVALID_PARAMS = -32602,
  INTERNAL_ERROR = -32603,
};

struct Line {
  std::string text;
  bool too_long = false;  // the line exceeded MAX_LINE_BYTES; `text` holds nothing of it
};

// Reads lines from a file descriptor, each without its line break (a trailing "\r" is
// dropped too). A line longer than `max_bytes` is skipped to its end and reported as
// too long, without holding it in memory.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t max_bytes = MAX_LINE_BYTES);
  // The next line, or nothing at end of input (a last line without a line break counts).
  std::optional<Line> next();

 private:
  int fd_;
  std::size_t max_bytes_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

// True when `text` nests arrays and objects deeper than `max_depth`. Brackets inside
// strings (escapes included) do not count; the text need not be valid JSON.
bool nested_deeper_than(std::string_view text, std::size_t max_depth);

// A message whose nesting passed MAX_JSON_DEPTH, parsed without anything below its top
// level: the object's scalar members (jsonrpc, id, method) are kept, nested members are
// dropped. Discarded when the text is not valid JSON.
json parse_top_level(std::string_view text);

// Takes the result by value: a caller that moves it in adds no copy of a large answer.
json make_result(const json& id, json result);
json make_error(const json& id, int code, const std::string& message);
json make_notification(const std::string& method, const json& params);

}  // namespace mcp
