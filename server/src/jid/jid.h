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

// Digits only, at least one.
inline bool all_digits(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A phone number's chat JID: "N@s.whatsapp.net".
inline std::string user_jid(std::string_view number) {
  return std::string(number) + "@" + std::string(USER_SERVER);
}

}  // namespace jid
