#pragma once
// Confirmation before a send: the question put to the person and the texts of its outcomes.
// How the question travels (a request of ours to the client, or a result asking for input)
// and what its answer decides are the business of the tools, which speak MCP.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace policy {

// The one field of the confirmation form; only true sends.
inline constexpr char CONFIRM_FIELD[] = "confirm";

struct SendIntent {
  enum class Kind { message, file, audio };
  Kind kind = Kind::message;
  std::string recipient;                 // as the assistant gave it
  std::string jid;                       // the recipient normalised (normalise_recipient)
  std::optional<std::string> chat_name;  // the chat's name in the store, when it has one
  std::string text;                      // message: the text to send
  std::string file_path;                 // file, audio: the file that would be sent
  std::uintmax_t file_size = 0;
};

struct Question {
  std::string message;  // what the person reads
  nlohmann::ordered_json requested_schema;
};

Question send_question(const SendIntent& intent);
// The question's first line, and the label of the file it names (nothing for a message);
// the confirmation view is handed the same.
const char* question_title(SendIntent::Kind kind);
const char* file_label(SendIntent::Kind kind);

// Confirmation in a view, for a host that renders views but cannot ask: the send answers at
// once with this text, and the details the view shows go in the result's _meta under this key.
inline constexpr char CONFIRMATION_META_KEY[] = "tandrel/confirmation";
inline constexpr char VIEW_PENDING_MESSAGE[] =
    "Not sent yet: the user confirms each send, and this one waits for their decision in the "
    "confirmation view shown with this result. Nothing has been sent; do not send it again. "
    "The view tells you what the user decided.";
// What the view's buttons answer when their send cannot go out any more.
inline constexpr char UNKNOWN_TOKEN_MESSAGE[] =
    "Not sent: this confirmation is unknown, or was already used or declined.";
inline constexpr char CHANGED_MESSAGE[] =
    "Not sent: what would go out is no longer what the confirmation showed. Ask for the send "
    "again.";
std::string expired_message(double timeout_seconds);

// "411 bytes", "12.1 KB", "3.4 MB".
std::string human_size(std::uintmax_t bytes);

}  // namespace policy
