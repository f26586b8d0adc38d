#include "policy/confirm.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "policy/settings.h"

namespace policy {
namespace {

using mcp::json;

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

Question send_question(const SendIntent& intent) {
  Question q;
  switch (intent.kind) {
    case SendIntent::Kind::message:
      q.message =
          "Send this WhatsApp message?\n\n" + to_line(intent) + "\nMessage:\n" + intent.text;
      break;
    case SendIntent::Kind::file:
      q.message =
          "Send this file on WhatsApp?\n\n" + to_line(intent) + "\n" + file_line("File", intent);
      break;
    case SendIntent::Kind::audio:
      q.message = "Send this audio file as a WhatsApp voice message?\n\n" + to_line(intent) + "\n" +
                  file_line("Audio file", intent);
      break;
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

std::optional<std::string> confirmation_refusal(const mcp::ElicitReply& reply,
                                                double timeout_seconds) {
  using Status = mcp::ElicitReply::Status;
  switch (reply.status) {
    case Status::answered:
      break;
    case Status::error:
      return "Not sent: the host could not ask the user to confirm this send (" + reply.error +
             ").";
    case Status::unsupported:
      return std::string("Not sent: ") + CONFIRM_SENDS_VAR +
             " requires the user to confirm each send, and this host cannot ask them (it does "
             "not support MCP elicitation).";
    case Status::closed:
      return "Not sent: the connection to the host closed before the user confirmed this send.";
    case Status::cancelled:
      return "Not sent: the call was cancelled before the user confirmed this send.";
    case Status::timed_out: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%g", timeout_seconds);
      return std::string("Not sent: the user did not confirm this send within ") + buf +
             " seconds.";
    }
  }
  const json& r = reply.result;
  const json action = r.is_object() && r.contains("action") ? r["action"] : json();
  if (action == "accept") {
    if (r.contains("content") && r["content"].is_object() && r["content"].contains(CONFIRM_FIELD) &&
        r["content"][CONFIRM_FIELD] == true) {
      return std::nullopt;
    }
    return std::string("Not sent: the user answered without confirming this send.");
  }
  if (action == "decline") return std::string("Not sent: the user declined this send.");
  if (action == "cancel") {
    return std::string("Not sent: the user dismissed the confirmation without sending.");
  }
  return std::string("Not sent: the host's answer to the confirmation was not understood.");
}

std::string expired_message(double timeout_seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", timeout_seconds);
  return std::string("Not sent: the user did not confirm this send within ") + buf +
         " seconds. Ask for the send again.";
}

}  // namespace policy
