#pragma once
// The forms of WhatsApp addresses that both programs read: a phone number is digits with the
// country code and no "+", and a person's chat JID is that number at the user server. The
// server's allow-list and the bridge's send both turn a bare number into the same JID here.
// How strictly each then judges what it is given is its own: the server takes any JID-shaped
// entry a person wrote, the bridge only the JIDs it can deliver to.
#include <algorithm>
#include <string>
#include <string_view>

namespace jid {

inline constexpr std::string_view USER_SERVER = "s.whatsapp.net";
inline constexpr std::string_view GROUP_SERVER = "g.us";
inline constexpr std::string_view LID_SERVER = "lid";
// The server of the identities an import makes up for people an export names without a
// number; no real account has one (".invalid" is reserved for that).
inline constexpr std::string_view IMPORTED_SERVER = "imported.invalid";

// Digits only, at least one.
inline bool all_digits(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A phone number's chat JID: "N@s.whatsapp.net".
inline std::string user_jid(std::string_view number) {
  return std::string(number) + "@" + std::string(USER_SERVER);
}

// Whether `address` is such a made-up identity (its server compared without case).
inline bool imported_identity(std::string_view address) {
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view server = address.substr(at + 1);
  return std::equal(server.begin(), server.end(), IMPORTED_SERVER.begin(), IMPORTED_SERVER.end(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
}

// What both programs answer a send to a chat or a person that came from an import.
inline std::string imported_refusal(std::string_view recipient) {
  return "Cannot send to " + std::string(recipient) +
         ": this chat was imported from a chat export, and this bridge cannot deliver to it";
}

}  // namespace jid
