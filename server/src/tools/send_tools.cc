#include "tools/send_tools.h"

#include <filesystem>
#include <functional>

#include "bridge/send.h"
#include "mcp/output.h"
#include "policy/confirm.h"
#include "policy/folders.h"
#include "policy/recipients.h"
#include "store/chats.h"
#include "sys/expected.h"

namespace tools {
namespace {

using mcp::json;

constexpr char SEND_RESULT_HELP[] = "Returns success and a message.";

// The bridge answers a send with a flag and a text; what the server refuses itself has
// the same form.
mcp::Output send_output() {
  return {.schema = mcp::object_schema({
              {.name = "success", .schema = mcp::type_schema("boolean")},
              {.name = "message", .schema = mcp::type_schema("string")},
          })};
}

mcp::Param recipient_param() {
  return {"recipient", mcp::ParamType::string, std::nullopt,
          "phone number with country code, digits only (123456789), or a JID "
          "(123456789@s.whatsapp.net, group 123456789@g.us); groups only by JID"};
}

// Sending cannot be taken back, but it destroys nothing and each call sends anew.
mcp::Annotations send_annotations() {
  return {.read_only = false, .destructive = false, .idempotent = false, .open_world = true};
}

mcp::Result send_result(const bridge::SendResult& r) {
  return mcp::Json{json{{"success", r.success}, {"message", r.message}}};
}

mcp::Result refused(const std::string& why) {
  return mcp::Json{json{{"success", false}, {"message", why}}};
}

// Asks the person, when the settings say so, and decides on the answer. Nothing when the
// send may go ahead.
std::optional<std::string> confirm(const policy::Settings& settings, mcp::CallContext& ctx,
                                   policy::SendIntent intent) {
  if (!settings.confirm_sends) return std::nullopt;
  if (auto chat = store::get_chat(ctx.sys, policy::normalise_recipient(intent.recipient),
                                  /*include_last_message=*/false)) {
    intent.chat_name = chat->name;
  }
  policy::Question q = policy::send_question(intent);
  return policy::confirmation_refusal(ctx.elicit(q.message, q.requested_schema),
                                      ctx.elicit_timeout_seconds);
}

// The settings' checks for a file send, in the order a person would want to hear them:
// recipient, folder, then the question. Gives the file to send (at its real path when
// folders are limited or the person is asked, else as given) or the refusal.
sys::Expected<sys::RegularFile> clear_file_send(const policy::Settings& settings,
                                                mcp::CallContext& ctx,
                                                policy::SendIntent::Kind kind,
                                                const std::string& recipient,
                                                sys::RegularFile file) {
  if (settings.allowed_recipients) {
    if (auto why = policy::recipient_refusal(*settings.allowed_recipients, recipient)) {
      return sys::Unexpected{*why};
    }
  }
  if (settings.send_dirs) {
    auto checked = policy::check_send_file(*settings.send_dirs, file.path);
    if (!checked) return sys::Unexpected{checked.error()};
    file.path = checked->real_path;
  } else if (settings.confirm_sends) {
    // The person is shown the file that will be read, not a link to it, and the bridge is
    // given that same file, so a link changed while they decide sends nothing else.
    std::error_code ec;
    auto real = std::filesystem::canonical(file.path, ec);
    if (!ec) file.path = real.string();
  }
  policy::SendIntent intent;
  intent.kind = kind;
  intent.recipient = recipient;
  intent.file_path = file.path;
  intent.file_size = file.size;
  if (auto why = confirm(settings, ctx, intent)) return sys::Unexpected{*why};
  return file;
}

// The handler of a tool that sends the file at "media_path": the arguments are checked
// once, here, before the safety settings, so a send the bridge module could not make
// answers as it always did; the file found is what the settings clear and the bridge sends.
mcp::Handler file_send_handler(
    const policy::Settings& settings, policy::SendIntent::Kind kind,
    std::function<bridge::SendResult(const sys::Sys&, const std::string&, const sys::RegularFile&)>
        send) {
  return [settings, kind, send](const json& args, mcp::CallContext& ctx) -> mcp::Result {
    const std::string recipient = args["recipient"].get<std::string>();
    auto file = bridge::check_file_send(recipient, args["media_path"].get<std::string>());
    if (!file) return refused(file.error());
    auto cleared = clear_file_send(settings, ctx, kind, recipient, *file);
    if (!cleared) return refused(cleared.error());
    return send_result(send(ctx.sys, recipient, *cleared));
  };
}

}  // namespace

mcp::Tool send_message_tool(const policy::Settings& settings) {
  return {
      .name = "send_message",
      .title = "Send a message",
      .description = "Send a WhatsApp text message to a person or a group.",
      .params = {recipient_param(), {"message", mcp::ParamType::string, std::nullopt, "the text"}},
      .returns = SEND_RESULT_HELP,
      .annotations = send_annotations(),
      .acts_on_account = true,
      .handler = [settings](const json& args, mcp::CallContext& ctx) -> mcp::Result {
        const std::string recipient = args["recipient"].get<std::string>();
        const std::string message = args["message"].get<std::string>();
        if (!recipient.empty()) {
          if (settings.allowed_recipients) {
            if (auto why = policy::recipient_refusal(*settings.allowed_recipients, recipient)) {
              return refused(*why);
            }
          }
          policy::SendIntent intent;
          intent.recipient = recipient;
          intent.text = message;
          if (auto why = confirm(settings, ctx, intent)) return refused(*why);
        }
        return send_result(bridge::send_message(ctx.sys, recipient, message));
      },
      .output = send_output(),
  };
}

mcp::Tool send_file_tool(const policy::Settings& settings) {
  return {
      .name = "send_file",
      .title = "Send a file",
      .description =
          "Send a file (picture, raw audio, video or document) on WhatsApp to a person or a group.",
      .params = {recipient_param(),
                 {"media_path", mcp::ParamType::string, std::nullopt, "the file's absolute path"}},
      .returns = SEND_RESULT_HELP,
      .annotations = send_annotations(),
      .acts_on_account = true,
      .handler = file_send_handler(
          settings, policy::SendIntent::Kind::file,
          [](const sys::Sys& s, const std::string& to, const sys::RegularFile& file) {
            return bridge::send_file(s, to, file);
          }),
      .output = send_output(),
  };
}

mcp::Tool send_audio_message_tool(const policy::Settings& settings) {
  return {
      .name = "send_audio_message",
      .title = "Send a voice message",
      .description = "Send any audio file as a WhatsApp voice message to a person or a group.",
      .params = {recipient_param(),
                 {"media_path", mcp::ParamType::string, std::nullopt,
                  "the audio file's absolute path; converted to Opus in Ogg unless .ogg"}},
      .returns = std::string(SEND_RESULT_HELP) + " If ffmpeg is missing, use send_file.",
      .annotations = send_annotations(),
      .acts_on_account = true,
      .handler = file_send_handler(
          settings, policy::SendIntent::Kind::audio,
          [](const sys::Sys& s, const std::string& to, const sys::RegularFile& file) {
            return bridge::send_audio_message(s, to, file);
          }),
      .output = send_output(),
  };
}

mcp::Tool download_media_tool() {
  return {
      .name = "download_media",
      .title = "Download media",
      .description =
          "Download the media of a WhatsApp message to a local file and give the file's path.",
      .params = {{"message_id", mcp::ParamType::string, std::nullopt, "the message's ID"},
                 {"chat_jid", mcp::ParamType::string, std::nullopt, "its chat's JID"}},
      .returns = "Returns success, a message and, on success, the file path.",
      // Writes a file on this machine but changes nothing that was there.
      .annotations = {.read_only = false,
                      .destructive = false,
                      .idempotent = std::nullopt,
                      .open_world = true},
      // Kept in read-only mode: it fetches media of messages already received, which is
      // reading.
      .acts_on_account = false,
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
      .output =
          mcp::Output{
              .schema = mcp::object_schema({
                  {.name = "success", .schema = mcp::type_schema("boolean")},
                  {.name = "message", .schema = mcp::type_schema("string")},
                  {.name = "file_path", .schema = mcp::type_schema("string"), .optional = true},
              })},
  };
}

}  // namespace tools
