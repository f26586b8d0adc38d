#pragma once
// Confirmation before a send: the question put to the person and the decision on their
// answer. Both are plain functions; how the question travels (a request of ours to the
// client, or a result asking for input) is the MCP layer's business.
#include <cstdint>
#include <optional>
#include <string>

#include "mcp/tool.h"

namespace policy {

// The one field of the confirmation form; only true sends.
inline constexpr char CONFIRM_FIELD[] = "confirm";

struct SendIntent {
  enum class Kind { message, file, audio };
  Kind kind = Kind::message;
  std::string recipient;                 // as the assistant gave it
  std::optional<std::string> chat_name;  // the chat's name in the store, when it has one
  std::string text;                      // message: the text to send
  std::string file_path;                 // file, audio: the file that would be sent
  std::uintmax_t file_size = 0;
};

struct Question {
  std::string message;  // what the person reads
  mcp::json requested_schema;
};

Question send_question(const SendIntent& intent);

// Nothing when the answer allows the send; otherwise why nothing was sent, in one
// sentence. Only "accept" with the confirmation field true allows it.
std::optional<std::string> confirmation_refusal(const mcp::ElicitReply& reply,
                                                double timeout_seconds);

// "411 bytes", "12.1 KB", "3.4 MB".
std::string human_size(std::uintmax_t bytes);

}  // namespace policy
