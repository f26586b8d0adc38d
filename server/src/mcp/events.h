#pragma once
// The events extension (`io.modelcontextprotocol/events`) as the session speaks it: what a
// program offers (its feeds: an event type, how to read it, how often a stream looks), and
// the methods events/list, events/poll and events/stream over them. Offered only in the
// revision of 2026-07-28, to a request whose own capabilities declare the extension; to any
// other request every events/* method is unknown, as before. Webhook
// delivery is not offered: it needs an authenticated principal, which a local stdio server
// has not.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mcp/tool.h"

namespace mcp {

inline constexpr char EVENTS_EXTENSION[] = "io.modelcontextprotocol/events";
inline constexpr char SUBSCRIPTION_ID_KEY[] = "io.modelcontextprotocol/subscriptionId";

// The extension's error codes.
inline constexpr int EVENT_NOT_FOUND = -32023;
inline constexpr int EVENT_RESOURCE_EXHAUSTED = -32025;
inline constexpr int EVENT_UNSUPPORTED = -32026;

// The most events one poll answer carries (and one batch a stream writes at once); a poll
// without maxEvents gets DEFAULT_POLL_EVENTS. A Message record is a few hundred bytes, but a
// message may be long: an answer also carries no more than MAX_ANSWER_EVENT_BYTES of
// events, fewer of them when they are large, so that it stays within the result limit.
inline constexpr std::size_t MAX_EVENTS_PER_ANSWER = 100;
// What the events of one poll answer (or one stream notification) may come to: the result
// limit of the tools, less room for the answer's own fields.
inline constexpr std::size_t MAX_ANSWER_EVENT_BYTES = MAX_RESULT_BYTES - 64 * 1024;
inline constexpr std::size_t DEFAULT_POLL_EVENTS = 50;
// The push streams one client may hold at once. A person subscribes to a handful of things;
// each stream is a thread that looks at the store twice a second.
inline constexpr int MAX_STREAMS = 16;
// The pause the server suggests between two polls with nothing left to fetch.
inline constexpr long long NEXT_POLL_MS = 1000;
// The heartbeat a stream gets without asking, and the range a suggestion is clamped to. On
// stdio the end of our output tells the client we are gone, so the heartbeat only carries
// the cursor forward, and a long one costs nothing.
inline constexpr long long DEFAULT_HEARTBEAT_MS = 30000;
inline constexpr long long MIN_HEARTBEAT_MS = 1000;
inline constexpr long long MAX_HEARTBEAT_MS = 300000;

struct EventType {
  std::string name;
  std::string description;
  json input_schema;    // its properties are the arguments a subscription may give
  json payload_schema;  // of `data`
};

// One occurrence, and the subscription's position after it.
struct Occurrence {
  std::string event_id;
  std::string timestamp;  // ISO 8601
  json data;
  std::string cursor;
};

// An answer of the extension's errors: the JSON-RPC error of the request.
struct EventError {
  int code = 0;
  std::string message;
  json data;  // null when it has none
};

// What a read found after a cursor, oldest first, and the position it got to.
struct Batch {
  std::vector<Occurrence> events;
  std::string cursor;
  // Where delivery started: the given cursor, or past what a truncation skipped. Empty when
  // it is the given cursor (or, without one, `cursor`).
  std::string start_cursor;
  bool truncated = false;  // events after the given cursor were skipped
  bool has_more = false;   // more than `max_events` were there
};

// Nothing new, at `cursor`.
inline Batch batch_at(std::string cursor) {
  Batch b;
  b.cursor = std::move(cursor);
  return b;
}

struct ReadRequest {
  json arguments = json::object();    // checked against the type's input schema
  std::optional<std::string> cursor;  // none: from now, nothing replayed
  std::size_t max_events = MAX_EVENTS_PER_ANSWER;
  // Events older than this (by their timestamp) are not replayed; skipping any is truncated.
  std::optional<std::int64_t> max_age_ms;
  // What the events read may come to, as the feed counts them (see MAX_ANSWER_EVENT_BYTES).
  std::size_t max_bytes = MAX_ANSWER_EVENT_BYTES;
  // Set for the reads of a push stream after its first: the cursor is the one its last read
  // handed out, so the stream is owed everything after it, however much that is; the bound
  // on a replay holds only for a cursor the client brought.
  bool continuing = false;
  // True once the client cancelled or the stream closed: a read then stops where it is.
  std::function<bool()> cancelled;
};

using ReadOutcome = std::variant<Batch, EventError>;

// One event type and its source.
struct EventFeed {
  EventType type;
  // How often a push stream looks for news, in seconds.
  double look_seconds = 0.5;
  // Cheap to call: a text that changes whenever a read could find something new. A stream
  // reads only when it changed since its last look. Unset: every look reads.
  std::function<std::string()> change_token;
  // Reads after `cursor`. A cursor this server did not hand out for this feed is an
  // EventError (INVALID_PARAMS), never a fresh start.
  std::function<ReadOutcome(const ReadRequest&)> read;
};

// A message pushed into a host's session as its channel notification: the text, and
// attributes of letters, digits and underscores with text values.
struct ChannelMessage {
  std::string content;
  std::vector<std::pair<std::string, std::string>> meta;
};

struct ChannelRead {
  std::vector<ChannelMessage> messages;  // oldest first
  bool more = false;                     // more are waiting: read again at once
};

// What a session opened by `initialize` pushes as the host's channel
// (`experimental["claude/channel"]`): a host that loaded this server as a channel shows each
// message to its agent; any other host drops the notifications unread.
struct Channel {
  // Added to the server's instructions at `initialize`.
  std::string instructions;
  double look_seconds = 0.5;
  std::function<std::string()> change_token;  // as for a feed
  // What arrived after `position`, which it moves on; an empty position starts from now and
  // delivers nothing. A failed read delivers nothing and leaves the position.
  std::function<ChannelRead(std::string& position, const std::function<bool()>& cancelled)> read;
  // The position a session starts from, taken as it opens, given the change token taken
  // just before: it may name that moment instead of a place, so that a session nothing
  // arrives in never reads. Unset: a read from the empty position takes it.
  std::function<std::string(const std::string& token)> start;
};

inline constexpr char CHANNEL_CAPABILITY[] = "claude/channel";
inline constexpr char CHANNEL_NOTIFICATION[] = "notifications/claude/channel";

struct EventSource {
  std::vector<EventFeed> feeds;
  // Added to the server's instructions for a client that declares the extension.
  std::string instructions;
};

// True when `capabilities` declare the extension (an object under extensions).
bool declares_events(const json& capabilities);

// The arguments of a subscription checked against the type's input schema: an object (or
// absent) whose members are properties of the schema, each of the type it names.
// Answers the message of the first fault.
std::optional<std::string> argument_fault(const EventType& type, const json& arguments);

}  // namespace mcp
