#pragma once
// Who a send may go to: the recipient forms the tools accept, their one normalisation, and
// the allow-list check.
#include <optional>
#include <string>

#include "policy/settings.h"

namespace policy {

// Digits only: a number with country code and no "+" or other symbol.
bool is_phone_number(const std::string& v);
// "user@server", both parts made of letters, digits and ". _ : -" (no blanks, no second "@").
bool is_jid(const std::string& v);

// A bare phone number N becomes "N@s.whatsapp.net"; anything else stays as it is.
std::string normalise_recipient(const std::string& recipient);

// Nothing when `recipient` (as the assistant gave it; `jid` is it normalised) may be sent to;
// otherwise the refusal the assistant is given.
// Any bad entry refuses every send: a list the person got wrong must not let more through.
std::optional<std::string> recipient_refusal(const AllowedRecipients& list,
                                             const std::string& recipient, const std::string& jid);

}  // namespace policy
