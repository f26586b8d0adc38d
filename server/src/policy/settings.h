#pragma once
// What the person allows this server to do: read-only mode, the recipients and folders
// sends are limited to, and confirmation before each send. Read from the environment once
// at start-up; every setting left unset allows what the server always did.
#include <optional>
#include <string>
#include <vector>

#include "sys/sys.h"

namespace policy {

inline constexpr char READ_ONLY_VAR[] = "WHATSAPP_READ_ONLY";
inline constexpr char ALLOWED_RECIPIENTS_VAR[] = "WHATSAPP_ALLOWED_RECIPIENTS";
inline constexpr char SEND_DIRS_VAR[] = "WHATSAPP_SEND_DIRS";
inline constexpr char CONFIRM_SENDS_VAR[] = "WHATSAPP_CONFIRM_SENDS";
inline constexpr char CONFIRM_TIMEOUT_VAR[] = "WHATSAPP_CONFIRM_TIMEOUT";
inline constexpr char EVENT_SENDERS_VAR[] = "WHATSAPP_EVENT_SENDERS";

// How long a send waits for the person to answer its confirmation, unless the setting
// says otherwise: long enough to read a message and decide, short enough that a host
// whose dialog never appeared does not leave the call hanging.
inline constexpr double DEFAULT_CONFIRM_TIMEOUT_SECONDS = 120;
inline constexpr double MAX_CONFIRM_TIMEOUT_SECONDS = 3600;

// The allow-list of recipients, as written and as matched.
struct AllowedRecipients {
  std::vector<std::string> allowed;  // normalised: bare numbers made individual JIDs
  std::vector<std::string> bad;      // entries that are neither a phone number nor a JID
};

// The folders file sends may come from, as written (each is resolved at the send).
struct SendDirs {
  std::vector<std::string> dirs;
  std::vector<std::string> bad;  // relative entries: where they point depends on chance
};

struct Settings {
  bool read_only = false;
  std::optional<AllowedRecipients> allowed_recipients;  // nothing: anyone
  std::optional<SendDirs> send_dirs;                    // nothing: any folder
  bool confirm_sends = false;
  double confirm_timeout_seconds = DEFAULT_CONFIRM_TIMEOUT_SECONDS;
  // The people whose messages may reach an agent through events and the channel, written
  // and matched as the recipients are; nothing: anyone.
  std::optional<AllowedRecipients> event_senders;
};

// The senders whose messages are delivered, as JIDs: nothing for anyone; none at all while
// the list holds an entry that is neither a number nor a JID.
std::optional<std::vector<std::string>> delivered_senders(const Settings& settings);

// A setting's value, or nothing when it is unset, empty, or exactly the placeholder
// "${user_config.NAME}" that a bundle host passes for an optional setting left empty.
std::optional<std::string> setting_value(const sys::Sys& s, const std::string& name);

// "1", "true" and "yes" in any case (blanks around ignored) are true; anything else false.
bool is_true(const std::string& value);

AllowedRecipients parse_allowed_recipients(const std::string& value);
// Entries separated by `separator` (':' as in PATH on POSIX); empty entries are skipped,
// never read as the current folder.
SendDirs parse_send_dirs(const std::string& value, char separator);

// Reads every setting. A value that is not understood is said in one diagnostic line and
// taken in the stricter sense where there is one.
Settings read_settings(const sys::Sys& s);

}  // namespace policy
