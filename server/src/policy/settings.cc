#include "policy/settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "policy/recipients.h"

namespace policy {
namespace {

std::string trim(const std::string& v) {
  const char* blanks = " \t\r\n";
  auto b = v.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  auto e = v.find_last_not_of(blanks);
  return v.substr(b, e - b + 1);
}

std::string lower(std::string v) {
  std::transform(v.begin(), v.end(), v.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return v;
}

bool is_placeholder(const std::string& v) {
  static const std::string open = "${user_config.";
  return v.size() > open.size() + 1 && v.starts_with(open) && v.ends_with("}") &&
         v.find('}') == v.size() - 1;
}

bool read_flag(const sys::Sys& s, const char* name) {
  auto v = setting_value(s, name);
  if (!v) return false;
  if (is_true(*v)) return true;
  std::string l = lower(trim(*v));
  if (l != "0" && l != "false" && l != "no" && !l.empty()) {
    s.log(std::string(name) + "=" + *v +
          " is not understood (use 1, true or yes to turn it on); "
          "it stays off");
  }
  return false;
}

}  // namespace

std::optional<std::string> setting_value(const sys::Sys& s, const std::string& name) {
  auto v = s.get_env(name);
  if (!v || v->empty() || is_placeholder(*v)) return std::nullopt;
  return v;
}

bool is_true(const std::string& value) {
  std::string l = lower(trim(value));
  return l == "1" || l == "true" || l == "yes";
}

AllowedRecipients parse_allowed_recipients(const std::string& value) {
  AllowedRecipients out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = value.find(',', start);
    std::string entry =
        trim(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!entry.empty()) {
      if (is_phone_number(entry) || is_jid(entry)) {
        out.allowed.push_back(normalise_recipient(entry));
      } else {
        out.bad.push_back(entry);
      }
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

SendDirs parse_send_dirs(const std::string& value, char separator) {
  SendDirs out;
  std::size_t start = 0;
  for (;;) {
    std::size_t sep = value.find(separator, start);
    std::string entry =
        value.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    if (!entry.empty()) {
      if (entry.front() == '/') {
        out.dirs.push_back(entry);
      } else {
        out.bad.push_back(entry);
      }
    }
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  return out;
}

Settings read_settings(const sys::Sys& s) {
  Settings st;
  st.read_only = read_flag(s, READ_ONLY_VAR);
  st.confirm_sends = read_flag(s, CONFIRM_SENDS_VAR);
  if (auto v = setting_value(s, ALLOWED_RECIPIENTS_VAR)) {
    st.allowed_recipients = parse_allowed_recipients(*v);
  }
  if (auto v = setting_value(s, SEND_DIRS_VAR)) st.send_dirs = parse_send_dirs(*v, ':');
  if (auto v = setting_value(s, EVENT_SENDERS_VAR)) {
    st.event_senders = parse_allowed_recipients(*v);
    if (!st.event_senders->bad.empty())
      s.log(std::string(EVENT_SENDERS_VAR) + " holds \"" + st.event_senders->bad.front() +
            "\", which is neither a phone number (digits with country code, no +) nor a JID; "
            "no message is delivered to events or the channel until it is corrected");
  }
  if (auto v = setting_value(s, CONFIRM_TIMEOUT_VAR)) {
    std::string t = trim(*v);
    double seconds = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), seconds);
    if (ec == std::errc() && end == t.data() + t.size() && seconds >= 1 &&
        seconds <= MAX_CONFIRM_TIMEOUT_SECONDS) {
      st.confirm_timeout_seconds = seconds;
    } else {
      s.log(std::string(CONFIRM_TIMEOUT_VAR) + "=" + *v +
            " is not a number of seconds from 1 to 3600; confirmations wait " +
            std::to_string(static_cast<int>(DEFAULT_CONFIRM_TIMEOUT_SECONDS)) + " seconds");
    }
  }
  return st;
}

std::optional<std::vector<std::string>> delivered_senders(const Settings& settings) {
  if (!settings.event_senders) return std::nullopt;
  if (!settings.event_senders->bad.empty()) return std::vector<std::string>();
  return settings.event_senders->allowed;
}

}  // namespace policy
