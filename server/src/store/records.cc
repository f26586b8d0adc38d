#include "store/records.h"

namespace store {
namespace {

json opt(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

template <typename T>
json list_to_json(const std::vector<T>& list) {
  json out = json::array();
  for (const T& item : list) out.push_back(to_json(item));
  return out;
}

}  // namespace

bool truthy(const StoredValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  if (const auto* d = std::get_if<double>(&v)) return *d != 0.0;
  if (const auto* s = std::get_if<std::string>(&v)) return !s->empty();
  return false;
}

std::string phone_part(const std::string& jid) { return jid.substr(0, jid.find('@')); }

json to_json(const StoredValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return nullptr;
}

json to_json(const Message& m) {
  json out = json::object();
  out["timestamp"] = isoformat(m.timestamp);
  out["sender"] = opt(m.sender);
  out["content"] = opt(m.content);
  out["is_from_me"] = to_json(m.is_from_me);
  out["chat_jid"] = m.chat_jid;
  out["id"] = m.id;
  out["chat_name"] = opt(m.chat_name);
  out["media_type"] = opt(m.media_type);
  return out;
}

json to_json(const Chat& c) {
  json out = json::object();
  out["jid"] = c.jid;
  out["name"] = opt(c.name);
  out["last_message_time"] =
      c.last_message_time ? json(isoformat(*c.last_message_time)) : json(nullptr);
  out["last_message"] = opt(c.last_message);
  out["last_sender"] = opt(c.last_sender);
  out["last_is_from_me"] = to_json(c.last_is_from_me);
  return out;
}

json to_json(const Contact& c) {
  json out = json::object();
  out["phone_number"] = c.phone_number;
  out["name"] = opt(c.name);
  out["jid"] = c.jid;
  return out;
}

json to_json(const MessageContext& c) {
  json out = json::object();
  out["message"] = to_json(c.message);
  out["before"] = to_json(c.before);
  out["after"] = to_json(c.after);
  return out;
}

namespace {

using mcp::Field;
using mcp::type_schema;

// A time is written as isoformat writes it: the wall clock as stored, and the offset only
// when the store gave one, which a date-time format would require. ISO 8601 allows both.
constexpr char TIME_TEXT[] = "ISO 8601";

}  // namespace

json message_schema() {
  return mcp::object_schema({
      {.name = "timestamp", .schema = type_schema("string"), .description = TIME_TEXT},
      {.name = "sender", .schema = type_schema("string"), .nullable = true},
      {.name = "content", .schema = type_schema("string"), .nullable = true},
      {.name = "is_from_me", .schema = type_schema("integer")},
      {.name = "chat_jid", .schema = type_schema("string")},
      {.name = "id", .schema = type_schema("string")},
      {.name = "chat_name", .schema = type_schema("string"), .nullable = true},
      {.name = "media_type", .schema = type_schema("string"), .nullable = true},
  });
}

json chat_schema() {
  return mcp::object_schema({
      {.name = "jid", .schema = type_schema("string")},
      {.name = "name", .schema = type_schema("string"), .nullable = true},
      {.name = "last_message_time",
       .schema = type_schema("string"),
       .nullable = true,
       .description = TIME_TEXT},
      {.name = "last_message", .schema = type_schema("string"), .nullable = true},
      {.name = "last_sender", .schema = type_schema("string"), .nullable = true},
      {.name = "last_is_from_me", .schema = type_schema("integer"), .nullable = true},
  });
}

json contact_schema() {
  return mcp::object_schema({
      {.name = "phone_number", .schema = type_schema("string")},
      {.name = "name", .schema = type_schema("string"), .nullable = true},
      {.name = "jid", .schema = type_schema("string")},
  });
}

json message_context_schema() {
  // The message record once, under $defs, rather than three times over: the list of tools
  // is read by the model on every turn.
  const json message = {{"$ref", "#/$defs/message"}};
  json schema = mcp::object_schema({
      {.name = "message", .schema = message},
      {.name = "before", .schema = mcp::array_schema(message)},
      {.name = "after", .schema = mcp::array_schema(message)},
  });
  schema["$defs"] = {{"message", message_schema()}};
  return schema;
}

json to_json(const std::vector<Message>& list) { return list_to_json(list); }
json to_json(const std::vector<Chat>& list) { return list_to_json(list); }
json to_json(const std::vector<Contact>& list) { return list_to_json(list); }

}  // namespace store
