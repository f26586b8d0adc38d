#include "tools/send_tools.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <variant>

#include "bridge/send.h"
#include "jid/jid.h"
#include "mcp/output.h"
#include "policy/confirm.h"
#include "policy/folders.h"
#include "policy/recipients.h"
#include "policy/send_tokens.h"
#include "store/chats.h"
#include "store/imported.h"
#include "sys/expected.h"

namespace tools {
namespace {

using mcp::json;

constexpr char SEND_RESULT_HELP[] = "Returns success and a message.";

// The three sends, each named here once: the tool's name and title, and the kind of send the
// question and the confirmation view describe.
struct SendTool {
  const char* name;
  const char* title;
  policy::SendIntent::Kind kind;
};
constexpr SendTool SEND_TOOLS[] = {
    {"send_message", "Send a message", policy::SendIntent::Kind::message},
    {"send_file", "Send a file", policy::SendIntent::Kind::file},
    {"send_audio_message", "Send a voice message", policy::SendIntent::Kind::audio},
};
constexpr const SendTool& SEND_MESSAGE = SEND_TOOLS[0];
constexpr const SendTool& SEND_FILE = SEND_TOOLS[1];
constexpr const SendTool& SEND_AUDIO_MESSAGE = SEND_TOOLS[2];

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

// A send that passed the settings' checks on recipient and folder: what the person is asked
// about (nothing for a send the bridge module refuses anyway) and how it then goes out.
struct Cleared {
  std::optional<policy::SendIntent> intent;
  std::function<bridge::SendResult(const sys::Sys&)> send;
};
using Checked = std::variant<Cleared, mcp::Result>;  // or the refusal

using FileSender =
    std::function<bridge::SendResult(const sys::Sys&, const std::string&, const sys::RegularFile&)>;

Checked check_message_send(const policy::Settings& settings, const json& args) {
  const std::string recipient = args["recipient"].get<std::string>();
  const std::string message = args["message"].get<std::string>();
  Cleared cleared;
  cleared.send = [recipient, message](const sys::Sys& s) {
    return bridge::send_message(s, recipient, message);
  };
  if (recipient.empty()) return cleared;
  const std::string jid = policy::normalise_recipient(recipient);
  if (settings.allowed_recipients) {
    if (auto why = policy::recipient_refusal(*settings.allowed_recipients, recipient, jid)) {
      return refused(*why);
    }
  }
  policy::SendIntent intent;
  intent.recipient = recipient;
  intent.jid = jid;
  intent.text = message;
  cleared.intent = intent;
  return cleared;
}

// The arguments are checked once, here, before the safety settings, so a send the bridge
// module could not make answers as it always did; the file found is what the settings
// clear and the bridge sends. In the order a person would want to hear them: recipient,
// then folder.
Checked check_file_send(const policy::Settings& settings, policy::SendIntent::Kind kind,
                        const FileSender& send, const json& args) {
  const std::string recipient = args["recipient"].get<std::string>();
  auto file = bridge::check_file_send(recipient, args["media_path"].get<std::string>());
  if (!file) return refused(file.error());
  const std::string jid = policy::normalise_recipient(recipient);
  if (settings.allowed_recipients) {
    if (auto why = policy::recipient_refusal(*settings.allowed_recipients, recipient, jid)) {
      return refused(*why);
    }
  }
  if (settings.send_dirs) {
    auto checked = policy::check_send_file(*settings.send_dirs, file->path);
    if (!checked) return refused(checked.error());
    file->path = checked->real_path;
  } else if (settings.confirm_sends) {
    // The person is shown the file that will be read, not a link to it, and the bridge is
    // given that same file, so a link changed while they decide sends nothing else.
    std::error_code ec;
    auto real = std::filesystem::canonical(file->path, ec);
    if (!ec) file->path = real.string();
  }
  policy::SendIntent intent;
  intent.kind = kind;
  intent.recipient = recipient;
  intent.jid = jid;
  intent.file_path = file->path;
  intent.file_size = file->size;
  Cleared cleared;
  cleared.intent = intent;
  cleared.send = [send, recipient, f = *file](const sys::Sys& s) { return send(s, recipient, f); };
  return cleared;
}

// The question as the person sees it now, the chat's name read afresh.
policy::Question question_now(const sys::Sys& s, policy::SendIntent& intent) {
  if (auto chat = store::get_chat(s, intent.jid, /*include_last_message=*/false)) {
    intent.chat_name = chat->name;
  }
  return policy::send_question(intent);
}

// The answer to a send that waits for the person's click in the confirmation view: the
// assistant learns that nothing went out yet, and the view (which the host gives the
// result's _meta, never the model) gets what it shows and the token its buttons use.
mcp::Result waiting_for_view(const policy::Settings& settings, mcp::CallContext& ctx,
                             policy::SendTokens& tokens, const std::string& tool, const json& args,
                             const policy::SendIntent& intent, const policy::Question& q) {
  const double now = ctx.sys.monotonic_now();
  const std::string token = tokens.issue({{tool, args},
                                          policy::send_digest(tool, args, q.message),
                                          now + settings.confirm_timeout_seconds},
                                         now);
  json details = json::object();
  details["token"] = token;
  details["tool"] = tool;
  details["recipient"] = intent.jid;
  details["chat_name"] =
      intent.chat_name && !intent.chat_name->empty() ? json(*intent.chat_name) : json(nullptr);
  details["text"] =
      intent.kind == policy::SendIntent::Kind::message ? json(intent.text) : json(nullptr);
  // The view shows the question's own title, label and size text, never a copy of its own.
  details["title"] = policy::question_title(intent.kind);
  if (const char* label = policy::file_label(intent.kind)) {
    std::filesystem::path p(intent.file_path);
    details["file"] = json{{"label", label},
                           {"name", p.filename().string()},
                           {"size", intent.file_size},
                           {"size_text", policy::human_size(intent.file_size)},
                           {"folder", p.parent_path().string()}};
  } else {
    details["file"] = nullptr;
  }
  details["question"] = q.message;
  details["expires_in_seconds"] = settings.confirm_timeout_seconds;
  mcp::Json result{json{{"success", false}, {"message", policy::VIEW_PENDING_MESSAGE}}};
  result.meta = json{{policy::CONFIRMATION_META_KEY, details}};
  return result;
}

// The settings' last word on a cleared send: asked by elicitation where the host can, shown
// in the confirmation view where it renders views instead, refused otherwise.
mcp::Result ask_then_send(const policy::Settings& settings, mcp::CallContext& ctx,
                          policy::SendTokens* tokens, const std::string& tool, const json& args,
                          Cleared cleared) {
  if (settings.confirm_sends && cleared.intent) {
    policy::Question q = question_now(ctx.sys, *cleared.intent);
    mcp::ElicitReply reply = ctx.elicit(q.message, q.requested_schema);
    if (reply.status == mcp::ElicitReply::Status::unsupported && ctx.views && tokens) {
      return waiting_for_view(settings, ctx, *tokens, tool, args, *cleared.intent, q);
    }
    if (auto why = confirmation_refusal(reply, ctx.elicit_timeout_seconds)) {
      return refused(*why);
    }
  }
  return send_result(cleared.send(ctx.sys));
}

using Check = std::function<Checked(const json& args)>;

// A chat or person that came from an import can never be delivered to, whatever the settings
// say: refused first, so that nobody is asked about it and no rule is named that would not
// help.
std::optional<mcp::Result> imported_refusal(const sys::Sys& s, const json& args) {
  const std::string recipient = args["recipient"].get<std::string>();
  if (recipient.empty() || !store::is_imported_recipient(s, recipient)) return std::nullopt;
  return refused(jid::imported_refusal(recipient));
}

mcp::Handler send_handler(const policy::Settings& settings,
                          std::shared_ptr<policy::SendTokens> tokens, std::string tool,
                          Check check) {
  return [settings, tokens, tool, check](const json& args, mcp::CallContext& ctx) -> mcp::Result {
    if (auto why = imported_refusal(ctx.sys, args)) return *why;
    Checked checked = check(args);
    if (auto* why = std::get_if<mcp::Result>(&checked)) return *why;
    return ask_then_send(settings, ctx, tokens.get(), tool, args,
                         std::get<Cleared>(std::move(checked)));
  };
}

Check file_check(const policy::Settings& settings, policy::SendIntent::Kind kind, FileSender send) {
  return [settings, kind, send](const json& args) {
    return check_file_send(settings, kind, send, args);
  };
}

FileSender file_sender() {
  return [](const sys::Sys& s, const std::string& to, const sys::RegularFile& file) {
    return bridge::send_file(s, to, file);
  };
}

FileSender audio_sender() {
  return [](const sys::Sys& s, const std::string& to, const sys::RegularFile& file) {
    return bridge::send_audio_message(s, to, file);
  };
}

// The checks of a send of `kind`.
Check check_for(const policy::Settings& settings, policy::SendIntent::Kind kind) {
  switch (kind) {
    case policy::SendIntent::Kind::message:
      return [settings](const json& args) { return check_message_send(settings, args); };
    case policy::SendIntent::Kind::file:
      return file_check(settings, kind, file_sender());
    case policy::SendIntent::Kind::audio:
      return file_check(settings, kind, audio_sender());
  }
  return nullptr;
}

// The checks of the send tool named `tool`, for the view's confirmation.
std::optional<Check> check_of(const policy::Settings& settings, const std::string& tool) {
  for (const SendTool& send : SEND_TOOLS) {
    if (tool == send.name) return check_for(settings, send.kind);
  }
  return std::nullopt;
}

mcp::Param token_param() {
  return {"token", mcp::ParamType::string, std::nullopt,
          "the confirmation token the send's result gave the view"};
}

}  // namespace

mcp::Tool send_message_tool(const policy::Settings& settings,
                            std::shared_ptr<policy::SendTokens> tokens) {
  return {
      .name = SEND_MESSAGE.name,
      .title = SEND_MESSAGE.title,
      .description = "Send a WhatsApp text message to a person or a group.",
      .params = {recipient_param(), {"message", mcp::ParamType::string, std::nullopt, "the text"}},
      .returns = SEND_RESULT_HELP,
      .annotations = send_annotations(),
      .acts_on_account = true,
      .handler =
          send_handler(settings, tokens, SEND_MESSAGE.name, check_for(settings, SEND_MESSAGE.kind)),
      .view = CONFIRM_SEND_VIEW_URI,
      .output = send_output(),
  };
}

mcp::Tool send_file_tool(const policy::Settings& settings,
                         std::shared_ptr<policy::SendTokens> tokens) {
  return {
      .name = SEND_FILE.name,
      .title = SEND_FILE.title,
      .description =
          "Send a file (picture, raw audio, video or document) on WhatsApp to a person or a group.",
      .params = {recipient_param(),
                 {"media_path", mcp::ParamType::string, std::nullopt, "the file's absolute path"}},
      .returns = SEND_RESULT_HELP,
      .annotations = send_annotations(),
      .acts_on_account = true,
      .handler =
          send_handler(settings, tokens, SEND_FILE.name, check_for(settings, SEND_FILE.kind)),
      .view = CONFIRM_SEND_VIEW_URI,
      .output = send_output(),
  };
}

mcp::Tool send_audio_message_tool(const policy::Settings& settings,
                                  std::shared_ptr<policy::SendTokens> tokens) {
  return {
      .name = SEND_AUDIO_MESSAGE.name,
      .title = SEND_AUDIO_MESSAGE.title,
      .description = "Send any audio file as a WhatsApp voice message to a person or a group.",
      .params = {recipient_param(),
                 {"media_path", mcp::ParamType::string, std::nullopt,
                  "the audio file's absolute path; converted to Opus in Ogg unless .ogg"}},
      .returns = std::string(SEND_RESULT_HELP) + " If ffmpeg is missing, use send_file.",
      .annotations = send_annotations(),
      .acts_on_account = true,
      .handler = send_handler(settings, tokens, SEND_AUDIO_MESSAGE.name,
                              check_for(settings, SEND_AUDIO_MESSAGE.kind)),
      .view = CONFIRM_SEND_VIEW_URI,
      .output = send_output(),
  };
}

mcp::Tool confirm_send_tool(const policy::Settings& settings,
                            std::shared_ptr<policy::SendTokens> tokens) {
  return {
      .name = "confirm_send",
      .title = "Send what the confirmation view shows",
      .description =
          "Send the one message, file or voice note a confirmation view shows, after the user "
          "chose to send it.",
      .params = {token_param()},
      .returns = SEND_RESULT_HELP,
      .annotations = send_annotations(),
      // Goes and comes with the sends it completes.
      .acts_on_account = true,
      .handler = [settings, tokens](const json& args, mcp::CallContext& ctx) -> mcp::Result {
        auto taken = tokens->take(args["token"].get<std::string>(), ctx.sys.monotonic_now());
        if (taken.status == policy::SendTokens::Status::expired) {
          return refused(policy::expired_message(settings.confirm_timeout_seconds));
        }
        if (!taken.entry) return refused(policy::UNKNOWN_TOKEN_MESSAGE);
        const policy::PendingSend& pending = taken.entry->value;
        auto check = check_of(settings, pending.tool);
        if (!check) return refused(policy::UNKNOWN_TOKEN_MESSAGE);
        // Checked as a send asked for now would be: a send refused now is refused here too,
        // and what would go out must still be what the person was shown.
        if (auto why = imported_refusal(ctx.sys, pending.args)) return *why;
        Checked checked = (*check)(pending.args);
        if (auto* why = std::get_if<mcp::Result>(&checked)) return *why;
        Cleared cleared = std::get<Cleared>(std::move(checked));
        if (!cleared.intent) return refused(policy::CHANGED_MESSAGE);
        policy::Question q = question_now(ctx.sys, *cleared.intent);
        if (!taken.matches(policy::send_digest(pending.tool, pending.args, q.message))) {
          return refused(policy::CHANGED_MESSAGE);
        }
        return send_result(cleared.send(ctx.sys));
      },
      .view = CONFIRM_SEND_VIEW_URI,
      .view_only = true,
  };
}

mcp::Tool decline_send_tool(std::shared_ptr<policy::SendTokens> tokens) {
  return {
      .name = "decline_send",
      .title = "Do not send what the confirmation view shows",
      .description =
          "Drop the send a confirmation view shows, after the user chose not to send it.",
      .params = {token_param()},
      .returns = SEND_RESULT_HELP,
      .annotations = {.read_only = false,
                      .destructive = false,
                      .idempotent = true,
                      .open_world = false},
      // Goes and comes with the sends it drops.
      .acts_on_account = true,
      .handler = [tokens](const json& args, mcp::CallContext& ctx) -> mcp::Result {
        auto taken = tokens->take(args["token"].get<std::string>(), ctx.sys.monotonic_now());
        if (taken.status == policy::SendTokens::Status::unknown) {
          return refused(policy::UNKNOWN_TOKEN_MESSAGE);
        }
        // An expired send was not going out either.
        return mcp::Json{json{{"success", true}, {"message", "Not sent."}}};
      },
      .view = CONFIRM_SEND_VIEW_URI,
      .view_only = true,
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
      return std::string("Not sent: ") + policy::CONFIRM_SENDS_VAR +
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
    if (r.contains("content") && r["content"].is_object() &&
        r["content"].contains(policy::CONFIRM_FIELD) &&
        r["content"][policy::CONFIRM_FIELD] == true) {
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

}  // namespace tools
