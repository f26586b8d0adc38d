#pragma once
// The pairing page a person opens in a browser: the QR code, the link state, (since no
// phone can scan a simulated account's code) the action that stands for scanning it, and
// the form that imports chat exports. The pages hold no script; http_guard gives them
// their headers.
#include <string>
#include <vector>

#include "import/importer.h"

namespace pair_page {

// The page while not linked: the QR code of `code` and the link action for it. Both
// states carry the import form with `page_token`, which its upload must send back.
std::string waiting(const std::string& code, const std::string& qr_png,
                    const std::string& page_token);

// The page once linked, naming the account's number, with the simulated account's form
// that makes a message arrive as if a contact wrote it (carrying `page_token` too).
std::string linked(const std::string& own_number, const std::string& page_token);

// The answer to the receive form: what was stored, or why nothing was.
std::string receive_outcome(bool stored, const std::string& message);

// The answer to a link action whose code is not (or no longer) the armed one.
std::string stale_code();

// The answer to an upload: each file's outcome, imported or refused.
std::string import_outcome(const std::vector<importer::FileOutcome>& outcomes);

// The answer to an upload refused as a whole (no file, not from this page, out of disk).
std::string import_refused(const std::string& why);

}  // namespace pair_page
