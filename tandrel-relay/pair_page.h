#pragma once
// The pairing page a person opens in a browser: the QR code, the link state, (since no
// phone can scan a simulated account's code) the action that stands for scanning it, and
// the form that imports chat exports. The pages hold no script; http_guard gives them
// their headers.
#include <string>
#include <vector>

#include "import/importer.h"

namespace pair_page {

// The import form's fields as the person last sent them, shown again with the answer, so
// that only the files need picking again.
struct ImportFields {
  std::string zone;       // "" shows the bridge's zone
  std::string me;         // a name typed in
  std::string chat_name;  // "" takes it from the file's name
  std::string kind;       // "group", "individual" or "" (as the file shows)
};

// What the import part of the page shows besides its form.
struct ImportView {
  std::string zone;  // the bridge's own, as its store records it: the form's default
  std::vector<import_store::ImportRecord> imports;
  // The senders of files refused because nobody could tell which is the person: offered
  // as the choice of who you are, with "none of them".
  std::vector<std::string> senders;
  ImportFields given;
};

// The value of the choice "none of them" among the senders offered as who you are; every
// sender's own value is SENDER_CHOICE followed by the name, so no name can be taken for it.
inline constexpr const char* NOBODY_CHOICE = "nobody";
inline constexpr const char* SENDER_CHOICE = "sender:";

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

// The answer to an upload, sent as the import goes (the pieces in this order): its start,
// while the files are read; for each file, progress lines (each one replacing the one
// before it on the screen) and then its outcome, imported or refused in the page's words
// with the zone its times were read in; and the end, with the form again (offering the
// senders of a file refused for want of who you are) and the list of imports.
std::string import_run_start(size_t files);
std::string import_progress(const std::string& file_name, size_t messages_read);
std::string import_file_line(const importer::FileOutcome& o, const std::string& zone);
// In place of the rest of the files' lines when the import failed inside.
std::string import_failed(const std::string& why);
std::string import_run_end(const std::vector<importer::FileOutcome>& outcomes,
                           const std::string& page_token, const ImportView& view);

// The answer to a Remove button: what went, or why nothing did, and the import part of the
// page again.
std::string remove_outcome(bool removed, const std::string& message, const std::string& page_token,
                           const ImportView& view);

// The answer to an upload refused as a whole (no file, not from this page, out of disk).
std::string import_refused(const std::string& why);

}  // namespace pair_page
