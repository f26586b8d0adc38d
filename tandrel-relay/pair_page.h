#pragma once
// The pairing page a person opens in a browser: the QR code, the link state, (since no
// phone can scan a simulated account's code) the action that stands for scanning it, and
// the form that imports chat exports. The pages hold no script; http_guard gives them
// their headers.
#include <string>
#include <vector>

#include "import/importer.h"

namespace pair_page {

// What the import part of the page shows besides its form.
struct ImportView {
  std::string zone;  // the bridge's own, the form's default
  std::vector<import_store::ImportRecord> imports;
  // The senders of files refused because nobody could tell which is the person: offered
  // as the choice of who you are.
  std::vector<std::string> senders;
};

// The page while not linked: the QR code of `code` and the link action for it. Both
// states carry the import form with `page_token`, which its upload must send back.
std::string waiting(const std::string& code, const std::string& qr_png,
                    const std::string& page_token, const ImportView& view);

// The page once linked, naming the account's number, with the simulated account's form
// that makes a message arrive as if a contact wrote it (carrying `page_token` too).
std::string linked(const std::string& own_number, const std::string& page_token,
                   const ImportView& view);

// The answer to the receive form: what was stored, or why nothing was.
std::string receive_outcome(bool stored, const std::string& message);

// The answer to a link action whose code is not (or no longer) the armed one.
std::string stale_code();

// The answer to an upload: each file's outcome, imported or refused in the page's words,
// and the form again (offering the senders of a file refused for want of who you are).
std::string import_outcome(const std::vector<importer::FileOutcome>& outcomes,
                           const std::string& page_token, const ImportView& view);

// The answer to a Remove button: what went, or why nothing did.
std::string remove_outcome(bool removed, const std::string& message);

// The answer to an upload refused as a whole (no file, not from this page, out of disk).
std::string import_refused(const std::string& why);

}  // namespace pair_page
