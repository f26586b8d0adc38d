#pragma once
// The pairing page a person opens in a browser: the QR code, the link state, and (since
// no phone can scan a simulated account's code) the action that stands for scanning it.
// The pages hold no script; http_guard gives them their headers.
#include <string>

namespace pair_page {

// The page while not linked: the QR code of `code` and the link action for it.
std::string waiting(const std::string& code, const std::string& qr_png);

// The page once linked, naming the account's number.
std::string linked(const std::string& own_number);

// The answer to a link action whose code is not (or no longer) the armed one.
std::string stale_code();

}  // namespace pair_page
