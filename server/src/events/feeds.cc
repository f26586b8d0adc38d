#include "events/feeds.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>

#include "events/types.h"
#include "linking/link.h"
#include "mcp/jsonrpc.h"
#include "store/arrivals.h"
#include "store/db.h"
#include "store/location.h"
#include "sys/digest.h"

namespace events {
namespace {

using mcp::EventError;
using mcp::json;

EventError invalid_cursor(const std::string& feed) {
  return EventError{mcp::INVALID_PARAMS,
                    "Invalid params: this cursor was not handed out by this server for " + feed +
                        " on this store",
                    json{{"reason", "unknown_cursor"}}};
}

std::optional<std::string> text_argument(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The same message always has the same ID: a digest of its identity in the store (its ID
// within its chat), so a replay after a reconnect can be told from news.
std::string message_event_id(const store::Message& m) {
  return "msg-" + sys::sha256_hex(m.chat_jid + '\n' + m.id).substr(0, 32);
}

// The time a stored timestamp names, in milliseconds since 1970; one stored without an
// offset is taken as UTC. Days from the civil date by the usual era arithmetic.
std::int64_t epoch_ms(const store::DateTime& t) {
  const std::int64_t y = t.year - (t.month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (t.month + (t.month > 2 ? -3 : 9)) + 2) / 5 + t.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + doe - 719468;
  const std::int64_t secs = ((days * 24 + t.hour) * 60 + t.minute) * 60 + t.second;
  return secs * 1000 + t.microsecond / 1000 - t.offset_us.value_or(0) / 1000;
}

EventError no_key(const std::string& why) {
  return EventError{mcp::INTERNAL_ERROR, "UpstreamError", json{{"reason", why}}};
}

mcp::ReadOutcome read_arrivals(const sys::Sys& s, const FeedSeams& seams,
                               const mcp::ReadRequest& r) {
  auto got = seams.key();
  if (!got) return no_key(got.error());
  const CursorKey& key = *got;
  std::int64_t after = 0;
  bool truncated = false;
  if (r.cursor) {
    auto payload = unseal(key, MESSAGE_RECEIVED, *r.cursor);
    if (!payload || payload->empty() ||
        payload->find_first_not_of("0123456789") != std::string::npos || payload->size() > 18)
      return invalid_cursor(MESSAGE_RECEIVED);
    after = std::stoll(*payload);
  }
  try {
    store::Connection conn = store::open_store();
    const std::int64_t head = store::arrivals_head(conn);
    if (!r.cursor) return mcp::batch_at(seal(key, MESSAGE_RECEIVED, std::to_string(head)));
    if (after > head) {
      // Rows at the end were deleted since: what took their place cannot be told apart.
      after = head;
      truncated = true;
    }
    store::ArrivalFilters f{text_argument(r.arguments, "chat_jid"),
                            text_argument(r.arguments, "sender_phone_number"),
                            text_argument(r.arguments, "query")};
    if (auto start = store::nth_newest_arrival(conn, after, head, f, REPLAY_LIMIT)) {
      after = *start;
      truncated = true;
    }
    auto rows =
        store::arrivals_after(conn, after, head, f, static_cast<std::int64_t>(r.max_events) + 1);
    mcp::Batch b;
    b.truncated = truncated;
    if (truncated) b.start_cursor = seal(key, MESSAGE_RECEIVED, std::to_string(after));
    b.has_more = rows.size() > r.max_events;
    if (b.has_more) rows.resize(r.max_events);
    const std::optional<std::int64_t> floor =
        r.max_age_ms ? std::optional<std::int64_t>(seams.now_ms() - *r.max_age_ms) : std::nullopt;
    for (const auto& a : rows) {
      if (floor && epoch_ms(a.message.timestamp) < *floor) {
        b.truncated = true;
        continue;
      }
      b.events.push_back({message_event_id(a.message), store::isoformat(a.message.timestamp),
                          store::to_json(a.message),
                          seal(key, MESSAGE_RECEIVED, std::to_string(a.rowid))});
    }
    // With more to come, the position after the last row read (which may have been too old
    // to deliver), else the head: rows that did not match are passed over too.
    b.cursor = seal(key, MESSAGE_RECEIVED, std::to_string(b.has_more ? rows.back().rowid : head));
    return b;
  } catch (const store::DbError& e) {
    store::log_db_error(s, e);
    return EventError{mcp::INTERNAL_ERROR, "UpstreamError", json{{"reason", e.what()}}};
  } catch (const std::exception& e) {
    return EventError{mcp::INTERNAL_ERROR, "UpstreamError", json{{"reason", e.what()}}};
  }
}

// A link cursor is the state last reported and since when: "linked~<ms>" or "unlinked~<ms>".
struct LinkPosition {
  bool linked = false;
  std::int64_t since_ms = 0;
};

std::string link_payload(const LinkPosition& p) {
  return std::string(p.linked ? "linked" : "unlinked") + "~" + std::to_string(p.since_ms);
}

std::optional<LinkPosition> parse_link_payload(const std::string& payload) {
  auto tilde = payload.find('~');
  if (tilde == std::string::npos) return std::nullopt;
  std::string state = payload.substr(0, tilde), since = payload.substr(tilde + 1);
  if ((state != "linked" && state != "unlinked") || since.empty() || since.size() > 18 ||
      since.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return LinkPosition{state == "linked", std::stoll(since)};
}

// The link's states as this process saw them, oldest first: each entry a change (or the
// first look), when it was first seen and the status then. Every reader, poll or stream,
// reads its changes from here, so one change has one time and one eventId for all of them.
struct LinkEntry {
  LinkPosition at;
  LinkStatus status;
};

struct LinkLog {
  std::mutex mutex;
  std::vector<LinkEntry> entries;
};

// Changes kept for replay. A link flips when the person unlinks or pairs: a handful a day.
constexpr std::size_t LINK_LOG_ENTRIES = 64;

// Looks at the link and logs a change. The status request decides whether it changed;
// only then is the whole status asked, with its advice, whose own reading is logged.
void observe(const FeedSeams& seams, LinkLog& log) {
  const bool linked = seams.link_probe().logged_in;
  std::lock_guard<std::mutex> lock(log.mutex);
  if (!log.entries.empty() && log.entries.back().at.linked == linked) return;
  const LinkStatus status = seams.link_status();
  if (!log.entries.empty() && log.entries.back().at.linked == status.logged_in) return;
  std::int64_t now = seams.now_ms();
  // Each entry's time is its own, so that two changes within a millisecond stay apart.
  if (!log.entries.empty()) now = std::max(now, log.entries.back().at.since_ms + 1);
  log.entries.push_back({{status.logged_in, now}, status});
  if (log.entries.size() > LINK_LOG_ENTRIES) log.entries.erase(log.entries.begin());
}

mcp::ReadOutcome read_link(const FeedSeams& seams, LinkLog& log, const mcp::ReadRequest& r) {
  auto got = seams.key();
  if (!got) return no_key(got.error());
  const CursorKey& key = *got;
  std::optional<LinkPosition> from;
  if (r.cursor) {
    auto payload = unseal(key, LINK_CHANGED, *r.cursor);
    if (payload) from = parse_link_payload(*payload);
    if (!from) return invalid_cursor(LINK_CHANGED);
  }
  observe(seams, log);
  std::lock_guard<std::mutex> lock(log.mutex);
  const LinkEntry& last = log.entries.back();
  const std::string head = seal(key, LINK_CHANGED, link_payload(last.at));
  if (!from) return mcp::batch_at(head);
  mcp::Batch b;
  auto emit = [&](const LinkEntry& e) {
    json data = json::object();
    data["reachable"] = e.status.reachable;
    data["connected"] = e.status.connected;
    data["logged_in"] = e.status.logged_in;
    data["advice"] = e.status.advice;
    std::string cursor = seal(key, LINK_CHANGED, link_payload(e.at));
    b.events.push_back({"link-" + sys::sha256_hex(link_payload(e.at)).substr(0, 32),
                        utc_iso8601(e.at.since_ms), data, cursor});
  };
  // Every change after the cursor's time that left a state other than the one before it;
  // a cursor of an earlier process (older than every entry) gets the current state when it
  // differs from its own.
  bool before = from->linked;
  for (const LinkEntry& e : log.entries) {
    if (e.at.since_ms <= from->since_ms || e.at.linked == before) continue;
    if (b.events.size() == r.max_events) {
      b.has_more = true;
      break;
    }
    emit(e);
    before = e.at.linked;
  }
  if (b.events.empty() && !b.has_more && last.at.linked != from->linked) {
    emit(last);
    before = last.at.linked;
  }
  if (b.has_more)
    b.cursor = b.events.back().cursor;
  else if (!b.events.empty() || last.at.since_ms > from->since_ms)
    b.cursor = head;
  else
    b.cursor = *r.cursor;
  return b;
}

std::string stat_part(const std::string& path, std::int64_t now_ns, bool& unsettled) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "-";
  const std::int64_t mtime_ns =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (now_ns - mtime_ns < 2000000000LL) unsettled = true;
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(mtime_ns);
}

}  // namespace

std::string store_change_token(const std::string& db_path) {
  return store_change_token(db_path, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
}

std::string store_change_token(const std::string& db_path, std::int64_t now_ns) {
  bool unsettled = false;
  std::string token =
      stat_part(db_path, now_ns, unsettled) + "|" + stat_part(db_path + "-wal", now_ns, unsettled);
  return unsettled ? std::string() : token;
}

std::string utc_iso8601(std::int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

mcp::EventFeed message_received_feed(const sys::Sys& s, const FeedSeams& seams) {
  mcp::EventFeed f;
  f.type = message_received_type();
  f.look_seconds = MESSAGE_LOOK_SECONDS;
  f.change_token = seams.change_token;
  f.read = [&s, seams](const mcp::ReadRequest& r) { return read_arrivals(s, seams, r); };
  return f;
}

mcp::EventFeed link_changed_feed(const FeedSeams& seams) {
  mcp::EventFeed f;
  f.type = link_changed_type();
  f.look_seconds = LINK_LOOK_SECONDS;
  auto log = std::make_shared<LinkLog>();
  f.read = [seams, log](const mcp::ReadRequest& r) { return read_link(seams, *log, r); };
  return f;
}

std::shared_ptr<const mcp::EventSource> event_source(const sys::Sys& s,
                                                     const ossvc::Backend& backend) {
  FeedSeams seams;
  // Made or read once, at the first read of any feed; a failure is told to the subscriber
  // and tried again at the next read.
  auto held = std::make_shared<std::pair<std::mutex, std::optional<CursorKey>>>();
  seams.key = [held]() -> sys::Expected<CursorKey> {
    std::lock_guard<std::mutex> lock(held->first);
    if (held->second) return *held->second;
    auto key = store_key(store::STORE_DIR());
    if (key) held->second = *key;
    return key;
  };
  seams.change_token = [] { return store_change_token(store::MESSAGES_DB_PATH()); };
  seams.link_probe = [&s] {
    linking::Probe p = linking::_probe_bridge(s, 3.0);
    return LinkStatus{p.reachable, p.connected, p.logged_in, ""};
  };
  seams.link_status = [&s, &backend] {
    json st = linking::whatsapp_status(s, backend);
    return LinkStatus{st.value("bridge_reachable", false), st.value("connected", false),
                      st.value("logged_in", false), st.value("advice", std::string())};
  };
  seams.now_ms = [] {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  };
  auto source = std::make_shared<mcp::EventSource>();
  source->feeds = {message_received_feed(s, seams), link_changed_feed(seams)};
  source->instructions = EVENTS_INSTRUCTIONS;
  return source;
}

}  // namespace events
