#include "feeds/feeds.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "feeds/types.h"
#include "linking/link.h"
#include "mcp/jsonrpc.h"
#include "store/arrivals.h"
#include "store/db.h"
#include "store/location.h"
#include "store/render.h"
#include "store/search.h"
#include "sys/digest.h"

namespace feeds {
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

// A message cursor is a position of the table and the fingerprint of the store there:
// "<rowid>:<16 hex digits>".
struct MessagePosition {
  std::int64_t rowid = 0;
  std::string fingerprint;
};

std::optional<MessagePosition> parse_message_payload(const std::string& payload) {
  auto colon = payload.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string rowid = payload.substr(0, colon), print = payload.substr(colon + 1);
  if (rowid.empty() || rowid.size() > 18 ||
      rowid.find_first_not_of("0123456789") != std::string::npos || print.size() != 16 ||
      print.find_first_not_of("0123456789abcdef") != std::string::npos)
    return std::nullopt;
  return MessagePosition{std::stoll(rowid), print};
}

mcp::ReadOutcome read_arrivals(const sys::Sys& s, const FeedSeams& seams,
                               const mcp::ReadRequest& r) {
  auto got = seams.key();
  if (!got) return no_key(got.error());
  const CursorKey& key = *got;
  std::optional<MessagePosition> from;
  if (r.cursor) {
    auto payload = unseal(key, MESSAGE_RECEIVED, *r.cursor);
    if (payload) from = parse_message_payload(*payload);
    if (!from) return invalid_cursor(MESSAGE_RECEIVED);
  }
  // Under the bounds of a tool call: a cancelled poll or a closed stream interrupts the
  // statement it is in, and what the read holds counts against the shared read budget.
  store::CallScope scope(r.cancelled ? r.cancelled : [] { return false; });
  try {
    store::Connection conn = store::open_store();
    const std::int64_t head = store::arrivals_head(conn);
    const std::string identity = store::store_identity(conn);
    auto sealed = [&](std::int64_t rowid, const std::string& print) {
      return seal(key, MESSAGE_RECEIVED, std::to_string(rowid) + ":" + print);
    };
    auto cursor_at = [&](std::int64_t rowid) {
      return sealed(rowid, store::arrivals_fingerprint(conn, identity, rowid));
    };
    if (!from) return mcp::batch_at(cursor_at(head));
    std::int64_t after = from->rowid;
    bool truncated = false;
    if (after > head || store::arrivals_fingerprint(conn, identity, after) != from->fingerprint) {
      // Rows at the end were deleted since, or the file is another store (replaced, restored
      // from a copy, made anew): what its positions hold now is not what came after this
      // cursor. Delivery restarts at the present end, and says so.
      mcp::Batch b = mcp::batch_at(cursor_at(head));
      b.truncated = true;
      b.start_cursor = b.cursor;
      return b;
    }
    store::ArrivalFilters f{text_argument(r.arguments, "chat_jid"),
                            text_argument(r.arguments, "sender_phone_number"),
                            text_argument(r.arguments, "query"), seams.senders};
    // A stream catching up from the cursor of its own last read is owed every row; only a
    // cursor handed in from outside is replayed within the bound.
    if (!r.continuing) {
      if (auto start = store::nth_newest_arrival(conn, after, head, f, REPLAY_LIMIT)) {
        after = *start;
        truncated = true;
      }
    }
    store::ArrivalPage page =
        store::arrivals_after(conn, after, head, f, static_cast<std::int64_t>(r.max_events),
                              static_cast<std::int64_t>(r.max_bytes));
    mcp::Batch b;
    b.truncated = truncated || page.skipped;
    if (truncated) b.start_cursor = cursor_at(after);
    b.has_more = page.more;
    const std::optional<std::int64_t> floor =
        r.max_age_ms ? std::optional<std::int64_t>(seams.now_ms() - *r.max_age_ms) : std::nullopt;
    for (const auto& a : page.rows) {
      if (floor && epoch_ms(a.message.timestamp) < *floor) {
        b.truncated = true;
        continue;
      }
      b.events.push_back(
          {message_event_id(a.message), store::isoformat(a.message.timestamp),
           store::to_json(a.message),
           sealed(a.rowid,
                  store::fingerprint_of(identity, a.rowid, a.message.chat_jid, a.message.id))});
    }
    // With more to come, the position after the last row read or passed over, else the
    // head: rows that did not match are passed over too.
    b.cursor = cursor_at(b.has_more ? page.last : head);
    return b;
  } catch (const store::ReadLimitExceeded& e) {
    return EventError{mcp::INTERNAL_ERROR, "UpstreamError", json{{"reason", e.what()}}};
  } catch (const store::DbError& e) {
    if (!scope.cancelled()) store::log_db_error(s, e);
    return EventError{mcp::INTERNAL_ERROR, "UpstreamError", json{{"reason", e.what()}}};
  } catch (const std::exception& e) {
    return EventError{mcp::INTERNAL_ERROR, "UpstreamError", json{{"reason", e.what()}}};
  }
}

// The longest attribute value a channel message carries: names and IDs are short, and a
// chat name of a megabyte would only fill the agent's context.
constexpr std::size_t MAX_META_BYTES = 256;

// `text` cut to at most `max` bytes, never inside a UTF-8 sequence.
std::string cut_utf8(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

mcp::ChannelMessage channel_message(const store::Connection& conn, store::SearchIndexes& indexes,
                                    const store::Message& m) {
  mcp::ChannelMessage out;
  out.content = m.content.value_or("");
  if (out.content.empty() && m.media_type && !m.media_type->empty())
    out.content = "[" + *m.media_type + "]";
  auto add = [&](const char* key, const std::string& value) {
    if (!value.empty()) out.meta.emplace_back(key, cut_utf8(value, MAX_META_BYTES));
  };
  const bool group = m.chat_jid.size() > 5 && m.chat_jid.ends_with("@g.us");
  std::string sender = m.sender.value_or("");
  if (sender.empty() && !group) sender = m.chat_jid;
  std::string sender_name;
  if (!group) {
    sender_name = m.chat_name.value_or("");
  } else if (!sender.empty()) {
    sender_name = store::sender_name_on(conn, indexes, sender);
    if (sender_name == sender) sender_name.clear();
  }
  add("chat_id", m.chat_jid);
  add("chat_name", m.chat_name.value_or(""));
  add("sender", sender);
  add("sender_name", sender_name);
  add("message_id", m.id);
  add("time", store::isoformat(m.timestamp));
  if (m.media_type) add("media_type", *m.media_type);
  return out;
}

// A channel that has not read yet starts from the moment its session opened:
// "@<milliseconds since 1970>".
std::optional<std::int64_t> parse_moment_position(const std::string& position) {
  if (position.size() < 2 || position.size() > 20 || position[0] != '@' ||
      position.find_first_not_of("0123456789", 1) != std::string::npos)
    return std::nullopt;
  return std::stoll(position.substr(1));
}

// The channel reads as a stream of message_received does, without a key: its position
// lives in this process only, "<rowid>:<fingerprint>" as in a cursor, or the moment of
// message_channel's start until the first read.
mcp::ChannelRead read_channel(const sys::Sys& s, const FeedSeams& seams, std::string& position,
                              const std::function<bool()>& cancelled) {
  mcp::ChannelRead out;
  // A session that only opened must not make the store: opening it creates the file.
  std::error_code ec;
  if (!std::filesystem::exists(store::MESSAGES_DB_PATH(), ec)) return out;
  store::CallScope scope(cancelled);
  try {
    store::Connection conn = store::open_store();
    const std::int64_t head = store::arrivals_head(conn);
    const std::string identity = store::store_identity(conn);
    auto at = [&](std::int64_t rowid) {
      return std::to_string(rowid) + ":" + store::arrivals_fingerprint(conn, identity, rowid);
    };
    store::ArrivalFilters f;
    f.senders = seams.senders;
    if (auto opened = parse_moment_position(position)) {
      // The first change since the session opened on a settled store: what came since is
      // among the newest rows, told from the older ones by its time (see message_channel).
      const std::int64_t floor = *opened - STORE_SETTLE_MS;
      const auto newest = static_cast<std::int64_t>(mcp::MAX_EVENTS_PER_ANSWER);
      // Past the row before the newest ones, as a bounded replay starts.
      const std::int64_t after = store::nth_newest_arrival(conn, 0, head, f, newest).value_or(0);
      store::ArrivalPage page = store::arrivals_after(
          conn, after, head, f, newest, static_cast<std::int64_t>(mcp::MAX_ANSWER_EVENT_BYTES));
      store::SearchIndexes indexes(conn);
      for (const auto& a : page.rows) {
        if (epoch_ms(a.message.timestamp) >= floor)
          out.messages.push_back(channel_message(conn, indexes, a.message));
      }
      position = at(head);
      return out;
    }
    auto from = parse_message_payload(position);
    // From now at the first read, and again when the file is another store: what its
    // positions hold is no news of this session.
    if (!from || from->rowid > head ||
        store::arrivals_fingerprint(conn, identity, from->rowid) != from->fingerprint) {
      position = at(head);
      return out;
    }
    store::ArrivalPage page = store::arrivals_after(
        conn, from->rowid, head, f, static_cast<std::int64_t>(mcp::MAX_EVENTS_PER_ANSWER),
        static_cast<std::int64_t>(mcp::MAX_ANSWER_EVENT_BYTES));
    store::SearchIndexes indexes(conn);
    for (const auto& a : page.rows)
      out.messages.push_back(channel_message(conn, indexes, a.message));
    out.more = page.more;
    position = at(page.more ? page.last : head);
  } catch (const store::DbError& e) {
    if (!scope.cancelled()) store::log_db_error(s, e);
    out = {};
  } catch (const std::exception& e) {
    s.log(std::string("Channel read failed: ") + e.what());
    out = {};
  }
  return out;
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
  if (now_ns - mtime_ns < STORE_SETTLE_MS * 1000000) unsettled = true;
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(mtime_ns);
}

}  // namespace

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

std::shared_ptr<const mcp::Channel> message_channel(const sys::Sys& s, const FeedSeams& seams) {
  auto c = std::make_shared<mcp::Channel>();
  c->instructions = CHANNEL_INSTRUCTIONS;
  c->look_seconds = MESSAGE_LOOK_SECONDS;
  c->change_token = seams.change_token;
  c->read = [&s, seams](std::string& position, const std::function<bool()>& cancelled) {
    return read_channel(s, seams, position, cancelled);
  };
  c->start = [&s, seams](const std::string& token) {
    std::string position;
    if (token.empty()) {
      read_channel(s, seams, position, [] { return false; });
    } else {
      position = "@" + std::to_string(seams.now_ms());
    }
    return position;
  };
  return c;
}

mcp::EventFeed link_changed_feed(const FeedSeams& seams) {
  mcp::EventFeed f;
  f.type = link_changed_type();
  f.look_seconds = LINK_LOOK_SECONDS;
  auto log = std::make_shared<LinkLog>();
  f.read = [seams, log](const mcp::ReadRequest& r) { return read_link(seams, *log, r); };
  return f;
}

namespace {

// The seams over the store directory in use: its change token and the wall clock.
FeedSeams store_seams(const sys::Sys& s, std::optional<std::vector<std::string>> senders) {
  FeedSeams seams;
  seams.senders = std::move(senders);
  seams.change_token = [&s] {
    return store_change_token(
        store::MESSAGES_DB_PATH(),
        std::chrono::duration_cast<std::chrono::nanoseconds>(s.wall_now().time_since_epoch())
            .count());
  };
  seams.now_ms = [&s] {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(s.wall_now().time_since_epoch())
            .count());
  };
  return seams;
}

}  // namespace

std::shared_ptr<const mcp::Channel> store_channel(const sys::Sys& s,
                                                  std::optional<std::vector<std::string>> senders) {
  return message_channel(s, store_seams(s, std::move(senders)));
}

std::shared_ptr<const mcp::EventSource> event_source(
    const sys::Sys& s, const ossvc::BackendChoice& backend,
    std::optional<std::vector<std::string>> senders) {
  FeedSeams seams = store_seams(s, std::move(senders));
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
  seams.link_probe = [&s] {
    linking::Probe p = linking::_probe_bridge(s, 3.0);
    return LinkStatus{p.reachable, p.connected, p.logged_in, ""};
  };
  seams.link_status = [&s, backend] {
    const linking::Status st = linking::whatsapp_status(s, backend());
    return LinkStatus{st.bridge_reachable, st.connected, st.logged_in, st.advice};
  };
  auto source = std::make_shared<mcp::EventSource>();
  source->feeds = {message_received_feed(s, seams), link_changed_feed(seams)};
  source->instructions = EVENTS_INSTRUCTIONS;
  return source;
}

}  // namespace feeds
