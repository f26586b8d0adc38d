#pragma once
// Sending from the simulated account: a text, or a local file, to a person or a group.
// Nothing leaves this computer: what is sent lands in messages.db as the user's own message,
// and every answer that reports success says so. A sent file is copied under the store so
// that it can be downloaded again later. Chats that came from an imported chat export are
// refused outright, since there is nobody behind them to deliver to.
#include <filesystem>
#include <optional>
#include <string>

namespace sending {

struct Request {
  std::optional<std::string> recipient;
  std::optional<std::string> message;     // the text, or the caption of a file
  std::optional<std::string> media_path;  // an absolute path of a regular file
};

struct Outcome {
  bool success = false;
  std::string message;   // what happened, for a person to read
  std::string id;        // the new message's ID on success
  std::string chat_jid;  // where it went on success
};

// The chat JID for a recipient: digits become "<digits>@s.whatsapp.net"; a user, group
// or lid JID is kept. Nothing for anything else.
std::optional<std::string> recipient_jid(const std::string& recipient);

// A fresh message ID in the style of WhatsApp Web's ("3EB0" and upper-case hex), the form
// of every message this bridge stores.
std::string new_message_id();

// Sends `r` while the account is linked (`linked`); every refusal is an Outcome with
// success false and a reason, and has stored and copied nothing. The file at media_path is
// only read, never moved.
Outcome send(const std::filesystem::path& store_dir, bool linked, const Request& r);

}  // namespace sending
