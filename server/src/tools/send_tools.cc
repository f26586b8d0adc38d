#include "tools/send_tools.h"

#include "bridge/send.h"

namespace tools {
namespace {

using mcp::json;

constexpr char RECIPIENT_HELP[] =
    "- recipient: the recipient's phone number with country code and no + or other symbols "
    "(for example 123456789), or a JID (for example 123456789@s.whatsapp.net for a person or "
    "123456789@g.us for a group). Groups must be addressed by their JID.\n";

constexpr char SEND_RESULT_HELP[] =
    "Returns a dictionary with the success status (\"success\") and a status message "
    "(\"message\").";

mcp::Param recipient_param() {
  return {"recipient", mcp::ParamType::String, std::nullopt,
          "Phone number with country code and no symbols, or a person's or group's JID"};
}

// Sending cannot be taken back, but it destroys nothing and each call sends anew.
mcp::Annotations send_annotations() {
  return {.read_only = false, .destructive = false, .idempotent = false, .open_world = true};
}

mcp::Result send_result(const bridge::SendResult& r) {
  return mcp::Json{json{{"success", r.success}, {"message", r.message}}};
}

}  // namespace

mcp::Tool send_message_tool() {
  return {
      .name = "send_message",
      .title = "Send a WhatsApp message",
      .description = std::string("Send a text message to a person or a group on WhatsApp.\n\n"
                                 "Parameters:\n") +
                     RECIPIENT_HELP + "- message: the text to send.\n\n" + SEND_RESULT_HELP,
      .params = {recipient_param(),
                 {"message", mcp::ParamType::String, std::nullopt, "The text to send"}},
      .annotations = send_annotations(),
      .handler = [](const json& args, mcp::CallContext& ctx) -> mcp::Result {
        return send_result(bridge::send_message(ctx.sys, args["recipient"].get<std::string>(),
                                                args["message"].get<std::string>()));
      },
  };
}

mcp::Tool send_file_tool() {
  return {
      .name = "send_file",
      .title = "Send a file on WhatsApp",
      .description =
          std::string("Send a file (a picture, raw audio, a video or a document) to a person or "
                      "a group on WhatsApp.\n\nParameters:\n") +
          RECIPIENT_HELP + "- media_path: the absolute path of the file to send.\n\n" +
          SEND_RESULT_HELP,
      .params = {recipient_param(),
                 {"media_path", mcp::ParamType::String, std::nullopt,
                  "Absolute path of the file to send"}},
      .annotations = send_annotations(),
      .handler = [](const json& args, mcp::CallContext& ctx) -> mcp::Result {
        return send_result(bridge::send_file(ctx.sys, args["recipient"].get<std::string>(),
                                             args["media_path"].get<std::string>()));
      },
  };
}

mcp::Tool send_audio_message_tool() {
  return {
      .name = "send_audio_message",
      .title = "Send a WhatsApp voice message",
      .description =
          std::string("Send any audio file as a WhatsApp audio (voice) message to a person or a "
                      "group.\n\nParameters:\n") +
          RECIPIENT_HELP +
          "- media_path: the absolute path of the audio file. Unless it already is an .ogg "
          "file, it is converted to Opus in an Ogg container with ffmpeg first.\n\n" +
          SEND_RESULT_HELP +
          " If sending fails because ffmpeg is not installed, send the file with send_file "
          "instead.",
      .params = {recipient_param(),
                 {"media_path", mcp::ParamType::String, std::nullopt,
                  "Absolute path of the audio file to send"}},
      .annotations = send_annotations(),
      .handler = [](const json& args, mcp::CallContext& ctx) -> mcp::Result {
        return send_result(bridge::send_audio_message(ctx.sys, args["recipient"].get<std::string>(),
                                                      args["media_path"].get<std::string>()));
      },
  };
}

mcp::Tool download_media_tool() {
  return {
      .name = "download_media",
      .title = "Download WhatsApp media",
      .description =
          "Download the media (picture, video, audio or document) of a WhatsApp message and "
          "give the path of the local file it was saved to.\n\nParameters:\n"
          "- message_id: the ID of the message that holds the media.\n"
          "- chat_jid: the JID of the chat the message belongs to.\n\n"
          "Returns a dictionary with the success status (\"success\"), a status message "
          "(\"message\") and, on success, the local file path (\"file_path\").",
      .params = {{"message_id", mcp::ParamType::String, std::nullopt,
                  "ID of the message holding the media"},
                 {"chat_jid", mcp::ParamType::String, std::nullopt,
                  "JID of the chat the message is in"}},
      // Writes a file on this machine but changes nothing that was there.
      .annotations = {.read_only = false,
                      .destructive = false,
                      .idempotent = std::nullopt,
                      .open_world = true},
      .handler = [](const json& args, mcp::CallContext& ctx) -> mcp::Result {
        std::optional<std::string> path = bridge::download_media(
            ctx.sys, args["message_id"].get<std::string>(), args["chat_jid"].get<std::string>());
        if (path && !path->empty()) {
          return mcp::Json{json{{"success", true},
                                {"message", "Media downloaded successfully"},
                                {"file_path", *path}}};
        }
        return mcp::Json{json{{"success", false}, {"message", "Failed to download media"}}};
      },
  };
}

}  // namespace tools
