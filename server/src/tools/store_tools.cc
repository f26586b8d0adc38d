#include "tools/store_tools.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "mcp/output.h"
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
  return {"limit", ParamType::integer, json(20), std::string("most ") + what + " to return"};
}

mcp::Param page_param() { return {"page", ParamType::integer, json(0), "page, from 0"}; }

// Every store tool runs its statements within the call's bounds: cancelling the call
// interrupts them, and reading more than a result could ever show stops the call with the
// tool error that asks for a narrower one.
static_assert(store::MAX_CALL_READ_BYTES >= 2 * mcp::MAX_RESULT_BYTES,
              "a call must be able to read at least what its largest result shows");
static_assert(store::HEAVY_CALL_BYTES <= store::RETURN_MEMORY_AFTER_BYTES,
              "a call that returns its memory holds a heavy place until its answer is out");
mcp::Tool in_call_bounds(mcp::Tool tool) {
  tool.handler = [handler = std::move(tool.handler)](const json& args,
                                                     mcp::CallContext& ctx) -> mcp::Result {
    store::CallScope scope(ctx.cancelled);
    std::optional<mcp::Result> result;
    try {
      result = handler(args, ctx);
    } catch (const store::ReadLimitExceeded&) {
    }
    // A call that read enough to need a heavy place keeps it until its answer is out, since
    // the answer's text and its JSON form are the call's largest holding after the rows;
    // and the memory of a large call goes back once the answer is out, not before.
    if (std::shared_ptr<void> place = scope.place()) {
      const bool large = scope.read_bytes() >= store::RETURN_MEMORY_AFTER_BYTES;
      ctx.held_until_answered = std::shared_ptr<void>(nullptr, [place, large](void*) mutable {
        place.reset();
        if (large) store::return_freed_memory();
      });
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
      .title = "Search contacts",
      .description = "Search WhatsApp contacts by name or phone number.",
      .params = {{"query", ParamType::string, std::nullopt, "text to match (ASCII case ignored)"}},
      .returns = "At most 50 contacts; no groups.",
      .annotations = read_annotations(),
      .handler = [](const json& args, mcp::CallContext& ctx) -> mcp::Result {
        return mcp::Json{
            store::to_json(store::search_contacts(ctx.sys, string_arg(args, "query")))};
      },
      .output = mcp::wrapped_output("contacts", mcp::array_schema(store::contact_schema())),
  });
}

mcp::Tool list_messages_tool() {
  return in_call_bounds({
      .name = "list_messages",
      .title = "List messages",
      .description = "Get WhatsApp messages matching the criteria as text lines, newest first, "
                     "optionally with the messages around each match.",
      .params =
          {
              {"after", ParamType::optional_string, json(nullptr),
               "only after this ISO-8601 date-time"},
              {"before", ParamType::optional_string, json(nullptr),
               "only before this ISO-8601 date-time"},
              {"sender_phone_number", ParamType::optional_string, json(nullptr),
               "only from this sender (phone number or JID)"},
              {"chat_jid", ParamType::optional_string, json(nullptr), "only in this chat"},
              {"query", ParamType::optional_string, json(nullptr),
               "only texts containing this (ASCII case ignored)"},
              limit_param("messages"),
              page_param(),
              {"include_context", ParamType::boolean, json(true),
               "show the messages around each match"},
              {"context_before", ParamType::integer, json(1), "how many before each match"},
              {"context_after", ParamType::integer, json(1), "how many after each match"},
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
        // A database error gives the empty list rather than text. The store is the bridge's
        // file, written at any moment: an engine error (locked past the busy wait, not created
        // yet) is a state of that file, not a fault of the call, so it is no tool error; the
        // diagnostic line says what happened. The list, unlike "No messages to display.",
        // tells the assistant that the store could not be read, not that it holds nothing.
        if (!text) return mcp::Json{json::array()};
        return mcp::Text{std::move(*text)};
      },
  });
}

mcp::Tool list_chats_tool() {
  return in_call_bounds({
      .name = "list_chats",
      .title = "List chats",
      .description = "Get WhatsApp chats matching the criteria.",
      .params =
          {
              {"query", ParamType::optional_string, json(nullptr),
               "text in the chat's name or JID (ASCII case ignored)"},
              limit_param("chats"),
              page_param(),
              {"include_last_message", ParamType::boolean, json(true),
               "whether each chat carries its last message"},
              {"sort_by", ParamType::string, json("last_active"),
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
      .output = mcp::wrapped_output("chats", mcp::array_schema(store::chat_schema())),
  });
}

mcp::Tool get_chat_tool() {
  return in_call_bounds({
      .name = "get_chat",
      .title = "Get a chat",
      .description = "Get a WhatsApp chat's metadata by its JID.",
      .params = {{"chat_jid", ParamType::string, std::nullopt, "the chat's JID"},
                 {"include_last_message", ParamType::boolean, json(true),
                  "whether to include its last message"}},
      .returns = "Empty if none.",
      .annotations = read_annotations(),
      .handler = [](const json& args, mcp::CallContext& ctx) -> mcp::Result {
        return chat_or_nothing(store::get_chat(ctx.sys, string_arg(args, "chat_jid"),
                                               bool_arg(args, "include_last_message")));
      },
      .output = mcp::wrapped_output("chat", store::chat_schema(), /*nullable=*/true),
  });
}

mcp::Tool get_direct_chat_by_contact_tool() {
  return in_call_bounds({
      .name = "get_direct_chat_by_contact",
      .title = "Find the chat with a number",
      .description = "Get the metadata of the one-to-one WhatsApp chat with a phone number.",
      .params = {{"sender_phone_number", ParamType::string, std::nullopt,
                  "the number to look for (country code, no +)"}},
      .returns = "Empty if none.",
      .annotations = read_annotations(),
      .handler = [](const json& args, mcp::CallContext& ctx) -> mcp::Result {
        return chat_or_nothing(
            store::get_direct_chat_by_contact(ctx.sys, string_arg(args, "sender_phone_number")));
      },
      .output = mcp::wrapped_output("chat", store::chat_schema(), /*nullable=*/true),
  });
}

mcp::Tool get_contact_chats_tool() {
  return in_call_bounds({
      .name = "get_contact_chats",
      .title = "List a contact's chats",
      .description = "Get all WhatsApp chats involving a contact: those they wrote in and their "
                     "own.",
      .params = {{"jid", ParamType::string, std::nullopt,
                  "the contact's JID (e.g. 123456789@s.whatsapp.net)"},
                 limit_param("chats"),
                 page_param()},
      .annotations = read_annotations(),
      .handler = [](const json& args, mcp::CallContext& ctx) -> mcp::Result {
        return mcp::Json{store::to_json(store::get_contact_chats(
            ctx.sys, string_arg(args, "jid"), int_arg(args, "limit"), int_arg(args, "page")))};
      },
      .output = mcp::wrapped_output("chats", mcp::array_schema(store::chat_schema())),
  });
}

mcp::Tool get_last_interaction_tool() {
  return in_call_bounds({
      .name = "get_last_interaction",
      .title = "Last message with a contact",
      .description = "Get the most recent WhatsApp message involving a contact, as a text line.",
      .params = {{"jid", ParamType::string, std::nullopt,
                  "the contact's JID; a group's JID gives its newest message"}},
      .returns = "Empty if none.",
      .annotations = read_annotations(),
      .handler = [](const json& args, mcp::CallContext& ctx) -> mcp::Result {
        std::optional<std::string> text =
            store::get_last_interaction(ctx.sys, string_arg(args, "jid"));
        if (!text) return mcp::Nothing{};
        return mcp::Text{std::move(*text)};
      },
  });
}

mcp::Tool get_message_context_tool() {
  return in_call_bounds({
      .name = "get_message_context",
      .title = "Messages around a message",
      .description = "Get the messages around one WhatsApp message in its chat.",
      .params = {{"message_id", ParamType::string, std::nullopt, "the message's ID"},
                 {"before", ParamType::integer, json(5), "how many earlier messages"},
                 {"after", ParamType::integer, json(5), "how many later messages"}},
      .returns = "\"before\" is nearest first, \"after\" oldest first.",
      .annotations = read_annotations(),
      .handler = [](const json& args, mcp::CallContext& ctx) -> mcp::Result {
        return mcp::Json{store::to_json(
            store::get_message_context(ctx.sys, string_arg(args, "message_id"),
                                       int_arg(args, "before"), int_arg(args, "after")))};
      },
      .output = mcp::Output{.schema = store::message_context_schema()},
  });
}

}  // namespace tools
