#pragma once
// What the store knows of a media message: its kind, file name and caption.
#include <optional>
#include <string>

#include "sys/sys.h"

namespace store {

struct MediaMessage {
  std::optional<std::string> media_type;  // "image", "video", "audio", "sticker", ...
  std::optional<std::string> filename;
  std::optional<std::string> caption;  // the message's text
};

// The message `id` of chat `chat_jid`; nothing when there is none, or on a database error
// (logged as "Database error: ...").
std::optional<MediaMessage> media_message(const sys::Sys& s, const std::string& id,
                                          const std::string& chat_jid);

}  // namespace store
