#include "policy/confirm.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "policy/settings.h"

namespace policy {
namespace {

using json = nlohmann::ordered_json;

std::string to_line(const SendIntent& intent) {
  std::string line = "To: " + intent.recipient;
  // The name is the contact's own choice, so it is shown as a quotation, never as ours.
  if (intent.chat_name && !intent.chat_name->empty()) {
    line += " (\"" + *intent.chat_name + "\" in your chats)";
  }
  return line;
}

std::string file_line(const char* label, const SendIntent& intent) {
  std::filesystem::path p(intent.file_path);
  return std::string(label) + ": " + p.filename().string() + " (" + human_size(intent.file_size) +
         "), from " + p.parent_path().string();
}

}  // namespace

std::string human_size(std::uintmax_t bytes) {
  if (bytes == 1) return "1 byte";
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024;
  int u = 0;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", std::floor(v * 10) / 10, units[u]);
  return buf;
}

const char* question_title(SendIntent::Kind kind) {
  switch (kind) {
    case SendIntent::Kind::message:
      return "Send this WhatsApp message?";
    case SendIntent::Kind::file:
      return "Send this file on WhatsApp?";
    case SendIntent::Kind::audio:
      return "Send this audio file as a WhatsApp voice message?";
  }
  return "";
}

const char* file_label(SendIntent::Kind kind) {
  switch (kind) {
    case SendIntent::Kind::message:
      return nullptr;
    case SendIntent::Kind::file:
      return "File";
    case SendIntent::Kind::audio:
      return "Audio file";
  }
  return nullptr;
}

Question send_question(const SendIntent& intent) {
  Question q;
  q.message = std::string(question_title(intent.kind)) + "\n\n" + to_line(intent) + "\n";
  if (const char* label = file_label(intent.kind)) {
    q.message += file_line(label, intent);
  } else {
    q.message += "Message:\n" + intent.text;
  }
  json field = json::object();
  field["type"] = "boolean";
  field["title"] = "Send it";
  field["description"] = "Tick to send exactly this. Nothing is sent otherwise.";
  field["default"] = false;
  q.requested_schema = json::object();
  q.requested_schema["type"] = "object";
  q.requested_schema["properties"] = json{{CONFIRM_FIELD, field}};
  q.requested_schema["required"] = json::array({CONFIRM_FIELD});
  return q;
}

std::string expired_message(double timeout_seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", timeout_seconds);
  return std::string("Not sent: the user did not confirm this send within ") + buf +
         " seconds. Ask for the send again.";
}

}  // namespace policy
