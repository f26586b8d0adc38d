#include "bridge/send.h"

#include <exception>

#include "audio/opus.h"
#include "bridge/truth.h"

namespace bridge {
namespace {

SendResult failure(const std::string& message) { return {false, message}; }

// A message member the bridge may have given as any JSON value, as text for a log line.
std::string as_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The bridge's answer as the JSON object every endpoint replies with, or what was wrong
// with it: no answer, a status other than 200, a body that is not JSON or not an object.
sys::Expected<json> reply_object(const HttpOutcome& outcome) {
  if (!outcome) return sys::Unexpected{"Request error: " + outcome.error()};
  const HttpReply& reply = *outcome;
  if (reply.status != 200) {
    return sys::Unexpected{"Error: HTTP " + std::to_string(reply.status) + " - " +
                           quoted_body(reply.body)};
  }
  json doc = json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded())
    return sys::Unexpected{"Error parsing response: " + quoted_body(reply.body)};
  if (!doc.is_object()) {
    return sys::Unexpected{"Unexpected error: the bridge's answer is not a JSON object: " +
                           quoted_body(reply.body)};
  }
  return doc;
}

// What every send does with the bridge's answer.
SendResult send_outcome(const HttpOutcome& outcome) {
  sys::Expected<json> doc = reply_object(outcome);
  if (!doc) return failure(doc.error());
  return {doc->contains("success") ? (*doc)["success"] : json(false),
          doc->contains("message") ? (*doc)["message"] : json("Unknown response")};
}

SendResult post_send(const sys::Sys& s, const json& body, const Limits& limits) {
  return send_outcome(request(s, Method::post, "send", body, limits));
}

}  // namespace

sys::Expected<sys::RegularFile> check_file_send(const std::string& recipient,
                                                const std::string& media_path) {
  if (recipient.empty()) return sys::Unexpected{"Recipient must be provided"};
  if (media_path.empty()) return sys::Unexpected{"Media path must be provided"};
  std::optional<sys::RegularFile> file = sys::regular_file(media_path);
  if (!file) return sys::Unexpected{"Media file not found: " + media_path};
  return *file;
}

SendResult send_message(const sys::Sys& s, const std::string& recipient, const std::string& message,
                        const Limits& limits) {
  try {
    if (recipient.empty()) return failure("Recipient must be provided");
    return post_send(s, json{{"recipient", recipient}, {"message", message}}, limits);
  } catch (const std::exception& e) {
    return failure(std::string("Unexpected error: ") + e.what());
  }
}

SendResult send_file(const sys::Sys& s, const std::string& recipient, const sys::RegularFile& file,
                     const Limits& limits) {
  try {
    if (recipient.empty()) return failure("Recipient must be provided");
    return post_send(s, json{{"recipient", recipient}, {"media_path", file.path}}, limits);
  } catch (const std::exception& e) {
    return failure(std::string("Unexpected error: ") + e.what());
  }
}

SendResult send_audio_message(const sys::Sys& s, const std::string& recipient,
                              const sys::RegularFile& file, const Limits& limits) {
  try {
    if (recipient.empty()) return failure("Recipient must be provided");
    std::string path = file.path;
    // Case-sensitive on purpose: a ".OGG" file may hold anything, so it is converted.
    if (!path.ends_with(".ogg")) {
      audio::Conversion converted = audio::convert_to_opus_ogg_temp(s, file);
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
    sys::Expected<json> reply =
        reply_object(request(s, Method::post, "download",
                             json{{"message_id", message_id}, {"chat_jid", chat_jid}}, limits));
    if (!reply) {
      s.log(reply.error());
      return std::nullopt;
    }
    json& doc = *reply;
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
