#include "bridge/send.h"

#include <exception>
#include <filesystem>

#include "audio/opus.h"
#include "bridge/truth.h"

namespace bridge {
namespace {

SendResult failure(const std::string& message) { return {false, message}; }

// A message member the bridge may have given as any JSON value, as text for a log line.
std::string as_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// What every send does with the bridge's answer.
SendResult send_outcome(const HttpOutcome& outcome) {
  if (!outcome) return failure("Request error: " + outcome.error());
  const HttpReply& reply = *outcome;
  if (reply.status != 200) {
    return failure("Error: HTTP " + std::to_string(reply.status) + " - " + quoted_body(reply.body));
  }
  json doc = json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return failure("Error parsing response: " + quoted_body(reply.body));
  if (!doc.is_object()) {
    return failure("Unexpected error: the bridge's answer is not a JSON object: " +
                   quoted_body(reply.body));
  }
  return {doc.contains("success") ? doc["success"] : json(false),
          doc.contains("message") ? doc["message"] : json("Unknown response")};
}

SendResult post_send(const sys::Sys& s, const json& body, const Limits& limits) {
  return send_outcome(request(s, Method::post, "send", body, limits));
}

// The checks shared by the file sends; nothing when the arguments are fine.
std::optional<SendResult> check_file_args(const std::string& recipient,
                                          const std::string& media_path) {
  if (recipient.empty()) return failure("Recipient must be provided");
  if (media_path.empty()) return failure("Media path must be provided");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(media_path, ec)) {
    return failure("Media file not found: " + media_path);
  }
  return std::nullopt;
}

}  // namespace

SendResult send_message(const sys::Sys& s, const std::string& recipient, const std::string& message,
                        const Limits& limits) {
  try {
    if (recipient.empty()) return failure("Recipient must be provided");
    return post_send(s, json{{"recipient", recipient}, {"message", message}}, limits);
  } catch (const std::exception& e) {
    return failure(std::string("Unexpected error: ") + e.what());
  }
}

SendResult send_file(const sys::Sys& s, const std::string& recipient, const std::string& media_path,
                     const Limits& limits) {
  try {
    if (auto bad = check_file_args(recipient, media_path)) return *bad;
    return post_send(s, json{{"recipient", recipient}, {"media_path", media_path}}, limits);
  } catch (const std::exception& e) {
    return failure(std::string("Unexpected error: ") + e.what());
  }
}

SendResult send_audio_message(const sys::Sys& s, const std::string& recipient,
                              const std::string& media_path, const Limits& limits) {
  try {
    if (auto bad = check_file_args(recipient, media_path)) return *bad;
    std::string path = media_path;
    // Case-sensitive on purpose: a ".OGG" file may hold anything, so it is converted.
    if (!path.ends_with(".ogg")) {
      audio::Conversion converted = audio::convert_to_opus_ogg_temp(s, media_path);
      if (!converted) {
        return failure("Error converting file to opus ogg. You likely need to install ffmpeg: " +
                       converted.error());
      }
      path = *converted;
      // The converted file stays behind in the temporary directory, for the system's own
      // clean-up of it. The bridge is given its path and reads the file itself; when our wait
      // for its answer ends first (a timeout, a dropped connection), it may still be reading
      // it, and nothing tells us when it is done, so removing it could cut off a send.
    }
    return post_send(s, json{{"recipient", recipient}, {"media_path", path}}, limits);
  } catch (const std::exception& e) {
    return failure(std::string("Unexpected error: ") + e.what());
  }
}

std::optional<std::string> download_media(const sys::Sys& s, const std::string& message_id,
                                          const std::string& chat_jid, const Limits& limits) {
  try {
    HttpOutcome outcome = request(s, Method::post, "download",
                                  json{{"message_id", message_id}, {"chat_jid", chat_jid}}, limits);
    if (!outcome) {
      s.log("Request error: " + outcome.error());
      return std::nullopt;
    }
    const HttpReply& reply = *outcome;
    if (reply.status != 200) {
      s.log("Error: HTTP " + std::to_string(reply.status) + " - " + quoted_body(reply.body));
      return std::nullopt;
    }
    json doc = json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) {
      s.log("Error parsing response: " + quoted_body(reply.body));
      return std::nullopt;
    }
    if (!doc.is_object()) {
      s.log("Unexpected error: the bridge's answer is not a JSON object: " +
            quoted_body(reply.body));
      return std::nullopt;
    }
    if (!truthy(doc.contains("success") ? doc["success"] : json(false))) {
      s.log("Download failed: " +
            (doc.contains("message") ? as_text(doc["message"]) : std::string("Unknown error")));
      return std::nullopt;
    }
    // Success without a usable path would send the client to a file that is not there.
    auto path = doc.find("path");
    if (path == doc.end() || !path->is_string() || path->get<std::string>().empty()) {
      s.log("Download failed: the bridge reported success but gave no file path");
      return std::nullopt;
    }
    s.log("Media downloaded successfully: " + path->get<std::string>());
    return path->get<std::string>();
  } catch (const std::exception& e) {
    s.log(std::string("Unexpected error: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace bridge
