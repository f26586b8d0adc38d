#pragma once
// The sources of the events: message_received from the rows the bridge adds to
// messages.db, found by their position in the table and read with a fresh connection per
// look; link_changed from the bridge's status request. Each feed is built over seams, so
// that tests give it a store in a temporary directory, a status of their own and a clock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "feeds/cursor.h"
#include "mcp/events.h"
#include "ossvc/select.h"
#include "sys/sys.h"

namespace feeds {

// At most this many missed messages are replayed from a cursor; older ones are skipped
// and the answer says truncated. A person away for a day gets far fewer; a cursor from
// before a flood does not make one answer read the whole flood.
inline constexpr std::int64_t REPLAY_LIMIT = 1000;
// How often a stream of message_received looks at the store's files. A look is two stat
// calls; the store is read only when they changed, so at most twice a second.
inline constexpr double MESSAGE_LOOK_SECONDS = 0.5;
// How often a stream of link_changed asks the bridge for its status (one loopback request).
inline constexpr double LINK_LOOK_SECONDS = 2.0;

// The change token of the store: the size, modification time and inode of messages.db
// and of its write-ahead log. A commit changes one of them (the log grows, or the file is
// written); reading them opens nothing, where the engine's own data_version counts only
// for a connection held open, and every look here opens a fresh one. A file written within
// the last two seconds gives the empty token ("look anyway"): two commits within one tick
// of the file system's clock can leave the same time and size. `now_ns` is the wall clock,
// nanoseconds since the epoch.
std::string store_change_token(const std::string& db_path, std::int64_t now_ns);
// The two seconds of store_change_token, in milliseconds.
inline constexpr std::int64_t STORE_SETTLE_MS = 2000;

// The link as the status request sees it, with the advice whatsapp_status gives.
struct LinkStatus {
  bool reachable = false;
  bool connected = false;
  bool logged_in = false;
  std::string advice;
};

struct FeedSeams {
  // The store's cursor key, or why there is none; asked at each read, so that a server
  // nobody subscribes to never makes one.
  std::function<sys::Expected<CursorKey>()> key;
  std::function<std::string()> change_token;
  // The status request alone (advice left empty), asked at every look; and the whole
  // status with its advice, asked only when the link looks changed.
  std::function<LinkStatus()> link_probe;
  std::function<LinkStatus()> link_status;
  std::function<std::int64_t()> now_ms;  // wall clock, milliseconds since 1970
  // The senders (individual JIDs) whose messages may reach an agent; nothing: anyone.
  std::optional<std::vector<std::string>> senders;
};

mcp::EventFeed message_received_feed(const sys::Sys& s, const FeedSeams& seams);
mcp::EventFeed link_changed_feed(const FeedSeams& seams);
// The messages of message_received, pushed as the host's channel from the moment it opens.
// Opening reads nothing when the store's change token is settled: the channel then starts
// from that moment, and reads only once the token moves. Every message stored before it was
// stored more than STORE_SETTLE_MS earlier; of the newest rows at that first read (at most
// MAX_EVENTS_PER_ANSWER), those whose time is no earlier than STORE_SETTLE_MS before the
// opening are taken as arrived since. A message stored after the opening but dated earlier
// than that (one the phone held back) is then not pushed, if it came before that first
// read. With the token unsettled (a write in the last two seconds) the opening reads the
// store's end, and the start is exact.
std::shared_ptr<const mcp::Channel> message_channel(const sys::Sys& s, const FeedSeams& seams);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of a wall-clock time.
std::string utc_iso8601(std::int64_t ms);

// The events of this server over the store directory in use and the real bridge, with the
// messages of `senders` only (JIDs; nothing: anyone's).
std::shared_ptr<const mcp::EventSource> event_source(
    const sys::Sys& s, const ossvc::BackendChoice& backend,
    std::optional<std::vector<std::string>> senders = std::nullopt);
// The channel of this server over the store directory in use, with the messages of
// `senders` only: message_channel without the feeds, which a session opened by
// `initialize` never asks for.
std::shared_ptr<const mcp::Channel> store_channel(
    const sys::Sys& s, std::optional<std::vector<std::string>> senders = std::nullopt);

}  // namespace feeds
