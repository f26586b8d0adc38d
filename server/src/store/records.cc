#include "store/records.h"

#include <type_traits>

#include "fields/fields.h"

namespace store {

bool truthy(const StoredValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  if (const auto* d = std::get_if<double>(&v)) return *d != 0.0;
  if (const auto* s = std::get_if<std::string>(&v)) return !s->empty();
  return false;
}

std::string phone_part(const std::string& jid) { return jid.substr(0, jid.find('@')); }

json flag_json(const StoredValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return nullptr;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  // The column is declared BOOLEAN, so SQLite keeps an integer there for every numeric value
  // but a fraction; what else it lets through has no integer form to pass on.
  return truthy(v) ? 1 : 0;
}

namespace {

using fields::Field;
using fields::Member;
using fields::type_schema;

// A time is written as isoformat writes it: the wall clock as stored, and the offset only
// when the store gave one, which a date-time format would require. ISO 8601 allows both.
constexpr char TIME_TEXT[] = "ISO 8601";

// Each kind of member's JSON value and its schema, side by side, chosen by the member's type.
json encode(const std::string& s) { return s; }
Field shape(const char* n, std::type_identity<std::string>) {
  return {.name = n, .schema = type_schema("string")};
}
json encode(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }
Field shape(const char* n, std::type_identity<std::optional<std::string>>) {
  return {.name = n, .schema = type_schema("string"), .nullable = true};
}
json encode(const DateTime& t) { return isoformat(t); }
Field shape(const char* n, std::type_identity<DateTime>) {
  return {.name = n, .schema = type_schema("string"), .description = TIME_TEXT};
}
json encode(const std::optional<DateTime>& t) { return t ? json(isoformat(*t)) : json(nullptr); }
Field shape(const char* n, std::type_identity<std::optional<DateTime>>) {
  return {.name = n, .schema = type_schema("string"), .nullable = true, .description = TIME_TEXT};
}
json encode(const StoredValue& v) { return flag_json(v); }
Field shape(const char* n, std::type_identity<StoredValue>) {
  return {.name = n, .schema = type_schema("integer"), .nullable = true};
}
// Inside a message context the message record is written once, under $defs, rather than three
// times over: the list of tools is read by the model on every turn.
constexpr char MESSAGE_REF[] = "#/$defs/message";
json encode(const Message& m) { return to_json(m); }
Field shape(const char* n, std::type_identity<Message>) {
  return {.name = n, .schema = {{"$ref", MESSAGE_REF}}};
}
json encode(const std::vector<Message>& list) { return to_json(list); }
Field shape(const char* n, std::type_identity<std::vector<Message>>) {
  return {.name = n, .schema = fields::array_schema({{"$ref", MESSAGE_REF}})};
}

template <typename>
struct MemberOf;
template <typename R, typename V>
struct MemberOf<V R::*> {
  using Record = R;
  using Value = V;
};

// The table row of the record's member `P`, named `name` in the JSON form.
template <auto P>
constexpr Member<typename MemberOf<decltype(P)>::Record> member(const char* name) {
  using M = MemberOf<decltype(P)>;
  return {name, [](const typename M::Record& r) { return encode(r.*P); },
          [](const char* n) { return shape(n, std::type_identity<typename M::Value>{}); }};
}

constexpr Member<Message> MESSAGE[] = {
    member<&Message::timestamp>("timestamp"), member<&Message::sender>("sender"),
    member<&Message::content>("content"),     member<&Message::is_from_me>("is_from_me"),
    member<&Message::chat_jid>("chat_jid"),   member<&Message::id>("id"),
    member<&Message::chat_name>("chat_name"), member<&Message::media_type>("media_type"),
};

constexpr Member<Chat> CHAT[] = {
    member<&Chat::jid>("jid"),
    member<&Chat::name>("name"),
    member<&Chat::last_message_time>("last_message_time"),
    member<&Chat::last_message>("last_message"),
    member<&Chat::last_sender>("last_sender"),
    member<&Chat::last_is_from_me>("last_is_from_me"),
};

constexpr Member<Contact> CONTACT[] = {
    member<&Contact::phone_number>("phone_number"),
    member<&Contact::name>("name"),
    member<&Contact::jid>("jid"),
};

constexpr Member<MessageContext> MESSAGE_CONTEXT[] = {
    member<&MessageContext::message>("message"),
    member<&MessageContext::before>("before"),
    member<&MessageContext::after>("after"),
};

template <typename T>
json list_to_json(const std::vector<T>& list) {
  json out = json::array();
  for (const T& item : list) out.push_back(to_json(item));
  return out;
}

}  // namespace

json to_json(const Message& m) { return fields::record_json(m, MESSAGE); }
json to_json(const Chat& c) { return fields::record_json(c, CHAT); }
json to_json(const Contact& c) { return fields::record_json(c, CONTACT); }
json to_json(const MessageContext& c) { return fields::record_json(c, MESSAGE_CONTEXT); }
json to_json(const std::vector<Message>& list) { return list_to_json(list); }
json to_json(const std::vector<Chat>& list) { return list_to_json(list); }
json to_json(const std::vector<Contact>& list) { return list_to_json(list); }

json message_schema() { return fields::record_schema(MESSAGE); }
json chat_schema() { return fields::record_schema(CHAT); }
json contact_schema() { return fields::record_schema(CONTACT); }
json message_context_schema() {
  json schema = fields::record_schema(MESSAGE_CONTEXT);
  schema["$defs"] = {{"message", message_schema()}};
  return schema;
}

}  // namespace store
