#include "tandrel-relay/sending.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "jid/jid.h"
#include "sys/files.h"
#include "tandrel-relay/account.h"
#include "tandrel-relay/event_log.h"
#include "tandrel-relay/media_files.h"
#include "tandrel-relay/secrets.h"
#include "tandrel-relay/store_db.h"

namespace sending {
namespace {

namespace fs = std::filesystem;

// WhatsApp refuses documents above 2 GB.
constexpr long long MAX_FILE_BYTES = 2LL * 1024 * 1024 * 1024;

bool all_digits(const std::string& s, size_t min, size_t max) {
  return s.size() >= min && s.size() <= max && jid::all_digits(s);
}

// A phone number with country code: E.164 allows at most 15 digits.
bool phone_number(const std::string& s) { return all_digits(s, 5, 15); }

bool group_id(const std::string& s) {
  auto dash = s.find('-');
  if (dash == std::string::npos) return all_digits(s, 5, 30);
  return all_digits(s.substr(0, dash), 5, 15) && all_digits(s.substr(dash + 1), 5, 15);
}

Outcome refuse(std::string why) { return {false, std::move(why), "", ""}; }

Outcome refuse_imported(const std::string& recipient) {
  return refuse(jid::imported_refusal(recipient));
}

}  // namespace

std::string new_message_id() {
  std::string id = "3EB0" + secrets::random_hex(8);
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return id;
}

std::optional<std::string> recipient_jid(const std::string& recipient) {
  auto at = recipient.find('@');
  if (at == std::string::npos) {
    if (phone_number(recipient)) return jid::user_jid(recipient);
    return std::nullopt;
  }
  std::string user = recipient.substr(0, at);
  std::string server = recipient.substr(at + 1);
  if (server == jid::USER_SERVER && phone_number(user)) return recipient;
  if (server == jid::GROUP_SERVER && group_id(user)) return recipient;
  if (server == jid::LID_SERVER && all_digits(user, 5, 30)) return recipient;
  return std::nullopt;
}

Outcome send(const fs::path& store_dir, bool linked, const Request& r) {
  if (!r.recipient || r.recipient->empty()) return refuse("Recipient must be provided");
  // Before the JID check, which would call such an identity, or an imported group's JID
  // (not made of digits), merely invalid.
  if (jid::imported_identity(*r.recipient)) return refuse_imported(*r.recipient);
  auto jid = recipient_jid(*r.recipient);
  sys::Expected<bool> imported = store_db::is_imported_chat(store_dir, jid.value_or(*r.recipient));
  if (!imported) return refuse("Cannot read the store: " + imported.error());
  if (*imported) return refuse_imported(*r.recipient);
  if (!jid) {
    return refuse("Invalid recipient \"" + *r.recipient +
                  "\": give a phone number with country code (digits only, no +) or a JID "
                  "such as 123456789@s.whatsapp.net or 123456789@g.us");
  }
  bool has_text = r.message && !r.message->empty();
  bool has_file = r.media_path && !r.media_path->empty();
  if (!has_text && !has_file) {
    return refuse("Nothing to send: give \"message\" (a text) or \"media_path\" (a file)");
  }
  std::string media_type, filename;
  if (has_file) {
    fs::path file(*r.media_path);
    // A relative path would be resolved against the bridge's working directory, which is
    // not the caller's: refuse it rather than send some other file.
    if (!file.is_absolute()) return refuse("Media path must be absolute: " + *r.media_path);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return refuse("Media file not found: " + *r.media_path);
    }
    if (st.st_size > MAX_FILE_BYTES) return refuse("File too large (over 2 GB): " + *r.media_path);
    media_type = media_files::media_type_for(file);
    filename = file.filename().string();
  }
  if (!linked) {
    return refuse("Not logged in to WhatsApp: link this computer first (run pair_whatsapp)");
  }

  store_db::SentMessage m{new_message_id(),
                          *jid,
                          account::OWN_NUMBER,
                          r.message.value_or(""),
                          store_db::now_timestamp(store_dir),
                          media_type,
                          filename};
  fs::path upload;
  if (has_file) {
    upload = media_files::upload_path(store_dir, m.chat_jid, m.id);
    sys::Expected<void> copied = sys::make_private_dir(upload.parent_path().parent_path());
    if (copied) copied = sys::make_private_dir(upload.parent_path());
    if (copied) copied = sys::copy_file_replacing(*r.media_path, upload, 0600);
    if (!copied) return refuse("Cannot read the file: " + copied.error());
  }
  if (auto stored = store_db::record_sent(store_dir, m); !stored) {
    std::error_code ec;
    if (!upload.empty()) fs::remove(upload, ec);
    return refuse("Cannot store the message: " + stored.error());
  }
  std::string what = has_file ? media_type + " " + filename : "message";
  event_log::write("stored " + what + " for " + m.chat_jid + " as " + m.id +
                   " (simulated account: not delivered)");
  // The account is simulated: a person reading this must not believe anyone received it.
  std::string what_for =
      has_file ? "the " + media_type + " " + filename + " for " : std::string("the message to ");
  return {true,
          "Simulated account: " + what_for + *r.recipient +
              " was stored on this computer only and not delivered (message ID " + m.id + ")",
          m.id, m.chat_jid};
}

}  // namespace sending
