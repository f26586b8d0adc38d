#pragma once
// A message arriving on the simulated account as if a contact wrote it: what the bridge
// stores when a real account receives a text, so that everything reading the store (the
// server's tools, its events) sees it as it would see a contact's message. Used by
// "tandrel-link receive" and by the pairing page's simulated-account panel.
#include <cstddef>
#include <filesystem>
#include <string>

namespace receiving {

// A text longer than this (in bytes of UTF-8) is refused: enough for any demo or test, and
// it keeps the page's form small.
inline constexpr size_t MAX_TEXT_BYTES = 4096;

// Why a message was not stored, for an answer's status.
enum class Refusal { none, input, not_linked, store };

struct Outcome {
  bool success = false;
  Refusal refusal = Refusal::none;
  std::string message;   // what happened, for a person to read
  std::string id;        // the new message's ID on success
  std::string chat_jid;  // the contact's chat on success
};

// Stores `text` as received from `from` (a phone number with country code, or a user or
// lid JID) while the account is linked (`linked`). Every refusal is an Outcome with success
// false and a reason, and has stored nothing: a group (a group's message needs a member as
// its sender), anything else that names no contact, an empty or oversized text, an
// unlinked account.
Outcome receive(const std::filesystem::path& store_dir, bool linked, const std::string& from,
                const std::string& text);

}  // namespace receiving
