#include "policy/recipients.h"

#include <algorithm>

#include "jid/jid.h"

namespace policy {
namespace {

bool jid_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '_' || c == ':' || c == '-';
}

}  // namespace

bool is_phone_number(const std::string& v) { return jid::all_digits(v); }

bool is_jid(const std::string& v) {
  auto at = v.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == v.size()) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != at && !jid_char(v[i])) return false;
  }
  return true;
}

std::string normalise_recipient(const std::string& recipient) {
  return is_phone_number(recipient) ? jid::user_jid(recipient) : recipient;
}

std::optional<std::string> recipient_refusal(const AllowedRecipients& list,
                                             const std::string& recipient, const std::string& jid) {
  if (!list.bad.empty()) {
    return std::string("Not sent: ") + ALLOWED_RECIPIENTS_VAR + " holds \"" + list.bad.front() +
           "\", which is neither a phone number (digits with country code, no +) nor a JID, "
           "so every send is refused until the user corrects that setting.";
  }
  if (std::find(list.allowed.begin(), list.allowed.end(), jid) != list.allowed.end()) {
    return std::nullopt;
  }
  return "Not sent: " + recipient + " is not one of the recipients the user allows in " +
         ALLOWED_RECIPIENTS_VAR + "; only the user can change that setting.";
}

}  // namespace policy
