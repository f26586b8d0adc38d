#pragma once
// Sending text, files and voice notes, and fetching a message's media, through the bridge.
// Every outcome is a value: nothing here throws.
#include <optional>
#include <string>

#include "bridge/http.h"
#include "sys/expected.h"
#include "sys/files.h"
#include "sys/sys.h"

namespace bridge {

// The outcome of a send: "success" and "message" as the bridge gave them (any JSON value),
// or false and a text of ours saying what went wrong.
struct SendResult {
  json success;
  json message;
};

// The one look at a file send's arguments, made where the path comes in: the file as found,
// or the answer the send gives ("Recipient must be provided", "Media path must be provided",
// "Media file not found: PATH").
sys::Expected<sys::RegularFile> check_file_send(const std::string& recipient,
                                                const std::string& media_path);

// Each makes at most one POST to the bridge's send endpoint, after checking its arguments.
SendResult send_message(const sys::Sys& s, const std::string& recipient, const std::string& message,
                        const Limits& limits = TRANSFER_LIMITS);
// The bridge reads the file itself; only its path is sent. `file` is what check_file_send
// found, and is not looked at again.
SendResult send_file(const sys::Sys& s, const std::string& recipient, const sys::RegularFile& file,
                     const Limits& limits = TRANSFER_LIMITS);
// A file not ending in ".ogg" is first converted to Opus in Ogg into a temporary file,
// which stays in place after the send.
SendResult send_audio_message(const sys::Sys& s, const std::string& recipient,
                              const sys::RegularFile& file, const Limits& limits = TRANSFER_LIMITS);

// Asks the bridge to save a message's media; the saved file's path, or nothing. Writes one
// diagnostic line with the outcome either way.
std::optional<std::string> download_media(const sys::Sys& s, const std::string& message_id,
                                          const std::string& chat_jid,
                                          const Limits& limits = TRANSFER_LIMITS);

}  // namespace bridge
