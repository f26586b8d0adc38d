#pragma once
// The records that rows of messages.db become, and their JSON form (fields in record
// order, timestamps as ISO 8601 text, flags as stored), both the form and its schema
// written from one field table per record.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "store/datetime.h"

namespace store {

using json = nlohmann::ordered_json;

// A column value passed on exactly as the store holds it (the is_from_me flags): null, an
// integer, a real or a text (blobs are read as text).
using StoredValue = std::variant<std::monostate, std::int64_t, double, std::string>;

// True for a non-zero number or a non-empty text; null is false.
bool truthy(const StoredValue& v);

struct Message {
  DateTime timestamp;
  std::optional<std::string> sender;
  std::optional<std::string> content;
  StoredValue is_from_me;
  std::string chat_jid;
  std::string id;
  std::optional<std::string> chat_name;
  std::optional<std::string> media_type;
};

struct Chat {
  std::string jid;
  std::optional<std::string> name;
  std::optional<DateTime> last_message_time;
  std::optional<std::string> last_message;
  std::optional<std::string> last_sender;
  StoredValue last_is_from_me;
};

struct Contact {
  std::string phone_number;
  std::optional<std::string> name;
  std::string jid;
};

struct MessageContext {
  Message message;
  std::vector<Message> before;  // nearest first
  std::vector<Message> after;   // oldest first
};

// The part of a JID before its first "@"; the whole text when it has none.
std::string phone_part(const std::string& jid);

// A flag as its JSON form carries it: an integer as stored, null for null, and any other
// stored type (a real, a text SQLite let into the column) as the 1 or 0 it is read as.
json flag_json(const StoredValue& v);
json to_json(const Message& m);
json to_json(const Chat& c);
json to_json(const Contact& c);
json to_json(const MessageContext& c);
json to_json(const std::vector<Message>& list);
json to_json(const std::vector<Chat>& list);
json to_json(const std::vector<Contact>& list);

// The JSON Schemas of those forms, for the tools' output schemas, from the same tables:
// every member required, the nullable ones nullable, flags integers or null.
json message_schema();
json chat_schema();
json contact_schema();
json message_context_schema();

}  // namespace store
