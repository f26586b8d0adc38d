#include "tools/store_tools.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "store/chats.h"
#include "store/messages.h"

namespace tools {
namespace {

using mcp::json;
using mcp::ParamType;

// The store tools only read the user's own message history on this machine.
mcp::Annotations read_annotations() {
  return {.read_only = true,
          .destructive = std::nullopt,
          .idempotent = std::nullopt,
          .open_world = false};
}

std::optional<std::string> opt_string(const json& args, const char* name) {
  const json& v = args.at(name);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

std::string string_arg(const json& args, const char* name) {
  return args.at(name).get<std::string>();
}

std::int64_t int_arg(const json& args, const char* name) {
  const json& v = args.at(name);
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw std::runtime_error(std::string("Parameter '") + name + "' is too large");
  return v.get<std::int64_t>();
}

bool bool_arg(const json& args, const char* name) { return args.at(name).get<bool>(); }

mcp::Result chat_or_nothing(const std::optional<store::Chat>& c) {
  if (!c) return mcp::Nothing{};
  return mcp::Json{store::to_json(*c)};
}

mcp::Param limit_param(const char* what) {
  return {"limit", ParamType::Integer, json(20), std::string("Most ") + what + " to return"};
}

mcp::Param page_param() {
  return {"page", ParamType::Integer, json(0), "Page number, counting from 0"};
}

// Every store tool runs its statements within the call's bounds: cancelling the call
// interrupts them, and reading more than a result could ever show stops the call with the
// tool error that asks for a narrower one.
static_assert(store::MAX_CALL_READ_BYTES >= 2 * mcp::MAX_RESULT_BYTES,
              "a call must be able to read at least what its largest result shows");
mcp::Tool in_call_bounds(mcp::Tool tool) {
  tool.handler = [handler = std::move(tool.handler)](const json& args,
                                                     mcp::CallContext& ctx) -> mcp::Result {
    store::CallScope scope(ctx.cancelled);
    std::optional<mcp::Result> result;
    try {
      result = handler(args, ctx);
    } catch (const store::ReadLimitExceeded&) {
    }
    // Also when a rendering step caught the exception and carried on without its rows.
    if (scope.exceeded()) throw std::runtime_error(mcp::result_too_large_message());
    return std::move(*result);
  };
  return tool;
}

}  // namespace

mcp::Tool search_contacts_tool() {
  return in_call_bounds({
      .name = "search_contacts",
      .title = "Search WhatsApp contacts",
      .description =
          "Search WhatsApp contacts by name or phone number.\n\n"
          "Parameters:\n"
          "- query: the text to look for in contact names or phone numbers (case is ignored for "
          "ASCII letters).\n\n"
          "Returns up to 50 contacts, each with \"phone_number\", \"name\" and \"jid\". Groups "
          "are not included.",
      .params = {{"query", ParamType::String, std::nullopt,
                  "Text to match against contact names or phone numbers"}},
      .annotations = read_annotations(),
      .handler = [](const json& args, mcp::CallContext& ctx) -> mcp::Result {
        return mcp::Json{
            store::to_json(store::search_contacts(ctx.sys, string_arg(args, "query")))};
      },
  });
}

mcp::Tool list_messages_tool() {
  return in_call_bounds({
      .name = "list_messages",
      .title = "List WhatsApp messages",
      .description =
          "Get WhatsApp messages matching the given criteria, newest first, optionally with the "
          "messages around each match. Returns the messages as text lines.\n\n"
          "Parameters:\n"
          "- after: only messages after this ISO-8601 date or date-time (for example "
          "2024-05-01 or 2024-05-01T18:30:00).\n"
          "- before: only messages before this ISO-8601 date or date-time.\n"
          "- sender_phone_number: only messages from this sender (phone number or JID, as "
          "stored).\n"
          "- chat_jid: only messages in the chat with this JID.\n"
          "- query: only messages whose text contains this (case is ignored for ASCII "
          "letters).\n"
          "- limit: the most messages to return (default 20).\n"
          "- page: the page number, counting from 0 (default 0).\n"
          "- include_context: whether to show the messages around each match (default true).\n"
          "- context_before: how many messages before each match to show (default 1).\n"
          "- context_after: how many messages after each match to show (default 1).",
      .params =
          {
              {"after", ParamType::OptionalString, json(nullptr),
               "Only messages after this ISO-8601 date-time"},
              {"before", ParamType::OptionalString, json(nullptr),
               "Only messages before this ISO-8601 date-time"},
              {"sender_phone_number", ParamType::OptionalString, json(nullptr),
               "Only messages from this sender"},
              {"chat_jid", ParamType::OptionalString, json(nullptr),
               "Only messages in the chat with this JID"},
              {"query", ParamType::OptionalString, json(nullptr),
               "Only messages whose text contains this"},
              limit_param("messages"),
              page_param(),
              {"include_context", ParamType::Boolean, json(true),
               "Show the messages around each match"},
              {"context_before", ParamType::Integer, json(1), "Messages to show before each match"},
              {"context_after", ParamType::Integer, json(1), "Messages to show after each match"},
          },
      .annotations = read_annotations(),
      .handler = [](const json& args, mcp::CallContext& ctx) -> mcp::Result {
        store::ListMessagesArgs a;
        a.after = opt_string(args, "after");
        a.before = opt_string(args, "before");
        a.sender_phone_number = opt_string(args, "sender_phone_number");
        a.chat_jid = opt_string(args, "chat_jid");
        a.query = opt_string(args, "query");
        a.limit = int_arg(args, "limit");
        a.page = int_arg(args, "page");
        a.include_context = bool_arg(args, "include_context");
        a.context_before = int_arg(args, "context_before");
        a.context_after = int_arg(args, "context_after");
        std::optional<std::string> text = store::list_messages(ctx.sys, a);
        // A database error gives the empty list rather than text.
        if (!text) return mcp::Json{json::array()};
        return mcp::Text{*text};
      },
  });
}

mcp::Tool list_chats_tool() {
  return in_call_bounds({
      .name = "list_chats",
      .title = "List WhatsApp chats",
      .description =
          "Get WhatsApp chats matching the given criteria.\n\n"
          "Parameters:\n"
          "- query: only chats whose name or JID contains this (case is ignored for ASCII "
          "letters in names).\n"
          "- limit: the most chats to return (default 20).\n"
          "- page: the page number, counting from 0 (default 0).\n"
          "- include_last_message: whether each chat carries its last message (default "
          "true).\n"
          "- sort_by: \"last_active\" for the most recently active first, or \"name\" for "
          "alphabetical order (default \"last_active\").\n\n"
          "Returns a list of chats, each with \"jid\", \"name\", \"last_message_time\", "
          "\"last_message\", \"last_sender\" and \"last_is_from_me\".",
      .params =
          {
              {"query", ParamType::OptionalString, json(nullptr),
               "Only chats whose name or JID contains this"},
              limit_param("chats"),
              page_param(),
              {"include_last_message", ParamType::Boolean, json(true),
               "Include each chat's last message"},
              {"sort_by", ParamType::String, json("last_active"),
               "\"last_active\" (most recent first) or \"name\""},
          },
      .annotations = read_annotations(),
      .handler = [](const json& args, mcp::CallContext& ctx) -> mcp::Result {
        store::ListChatsArgs a;
        a.query = opt_string(args, "query");
        a.limit = int_arg(args, "limit");
        a.page = int_arg(args, "page");
        a.include_last_message = bool_arg(args, "include_last_message");
        a.sort_by = string_arg(args, "sort_by");
        return mcp::Json{store::to_json(store::list_chats(ctx.sys, a))};
      },
  });
}

mcp::Tool get_chat_tool() {
  return in_call_bounds({
      .name = "get_chat",
      .title = "Get a WhatsApp chat",
      .description = "Get the metadata of a WhatsApp chat by its JID.\n\n"
                     "Parameters:\n"
                     "- chat_jid: the JID of the chat (for example 123456789@s.whatsapp.net or "
                     "123456789@g.us).\n"
                     "- include_last_message: whether to include the chat's last message (default "
                     "true).\n\n"
                     "Returns the chat, or nothing when no chat has this JID.",
      .params = {{"chat_jid", ParamType::String, std::nullopt, "The JID of the chat"},
                 {"include_last_message", ParamType::Boolean, json(true),
                  "Include the chat's last message"}},
      .annotations = read_annotations(),
      .handler = [](const json& args, mcp::CallContext& ctx) -> mcp::Result {
        return chat_or_nothing(store::get_chat(ctx.sys, string_arg(args, "chat_jid"),
                                               bool_arg(args, "include_last_message")));
      },
  });
}

mcp::Tool get_direct_chat_by_contact_tool() {
  return in_call_bounds({
      .name = "get_direct_chat_by_contact",
      .title = "Find the WhatsApp chat with a phone number",
      .description =
          "Get the metadata of the direct (one-to-one) WhatsApp chat with a contact, found by "
          "phone number.\n\n"
          "Parameters:\n"
          "- sender_phone_number: the phone number to look for, with country code and no + "
          "(for example 4915123456789).\n\n"
          "Returns the chat, or nothing when there is none.",
      .params = {{"sender_phone_number", ParamType::String, std::nullopt,
                  "The phone number to look for"}},
      .annotations = read_annotations(),
      .handler = [](const json& args, mcp::CallContext& ctx) -> mcp::Result {
        return chat_or_nothing(
            store::get_direct_chat_by_contact(ctx.sys, string_arg(args, "sender_phone_number")));
      },
  });
}

mcp::Tool get_contact_chats_tool() {
  return in_call_bounds({
      .name = "get_contact_chats",
      .title = "List the WhatsApp chats of a contact",
      .description =
          "Get all WhatsApp chats involving a contact: the chats in which the contact wrote "
          "and the contact's own chat.\n\n"
          "Parameters:\n"
          "- jid: the contact's JID (for example 123456789@s.whatsapp.net).\n"
          "- limit: the most chats to return (default 20).\n"
          "- page: the page number, counting from 0 (default 0).",
      .params = {{"jid", ParamType::String, std::nullopt, "The contact's JID"},
                 limit_param("chats"),
                 page_param()},
      .annotations = read_annotations(),
      .handler = [](const json& args, mcp::CallContext& ctx) -> mcp::Result {
        return mcp::Json{store::to_json(store::get_contact_chats(
            ctx.sys, string_arg(args, "jid"), int_arg(args, "limit"), int_arg(args, "page")))};
      },
  });
}

mcp::Tool get_last_interaction_tool() {
  return in_call_bounds({
      .name = "get_last_interaction",
      .title = "Get the last WhatsApp message with a contact",
      .description =
          "Get the most recent WhatsApp message involving a contact: the newest message the "
          "contact sent, or the newest in the chat with this JID.\n\n"
          "Parameters:\n"
          "- jid: the contact's JID (for example 123456789@s.whatsapp.net); a group's JID "
          "gives the group's newest message.\n\n"
          "Returns the message as a text line, or nothing when there is none.",
      .params = {{"jid", ParamType::String, std::nullopt, "The contact's JID"}},
      .annotations = read_annotations(),
      .handler = [](const json& args, mcp::CallContext& ctx) -> mcp::Result {
        std::optional<std::string> text =
            store::get_last_interaction(ctx.sys, string_arg(args, "jid"));
        if (!text) return mcp::Nothing{};
        return mcp::Text{*text};
      },
  });
}

mcp::Tool get_message_context_tool() {
  return in_call_bounds({
      .name = "get_message_context",
      .title = "Get the messages around a WhatsApp message",
      .description =
          "Get the messages around one WhatsApp message in its chat.\n\n"
          "Parameters:\n"
          "- message_id: the ID of the message.\n"
          "- before: how many earlier messages to include (default 5).\n"
          "- after: how many later messages to include (default 5).\n\n"
          "Returns \"message\", the messages \"before\" it (nearest first) and the messages "
          "\"after\" it (oldest first).",
      .params = {{"message_id", ParamType::String, std::nullopt, "The ID of the message"},
                 {"before", ParamType::Integer, json(5), "Earlier messages to include"},
                 {"after", ParamType::Integer, json(5), "Later messages to include"}},
      .annotations = read_annotations(),
      .handler = [](const json& args, mcp::CallContext& ctx) -> mcp::Result {
        return mcp::Json{store::to_json(
            store::get_message_context(ctx.sys, string_arg(args, "message_id"),
                                       int_arg(args, "before"), int_arg(args, "after")))};
      },
  });
}

}  // namespace tools
