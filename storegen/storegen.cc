#include "storegen/storegen.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "jid/jid.h"
#include "schema/messages_sql.h"
#include "store/sqlite.h"
#include "storegen/calendar.h"
#include "storegen/media.h"
#include "storegen/random.h"
#include "storegen/text.h"

namespace storegen {
namespace {

constexpr std::int64_t DAY = DAY_SECONDS;

// ---------------------------------------------------------------------------------------
// The fixed demo content.

struct FixedChat {
  const char* jid;
  const char* name;
  bool group;
  const char* members[5];  // phone numbers of the other people who write in a group
};

// In order of activity: the first chats get the most filler messages too.
const FixedChat FIXED_CHATS[] = {
    {ALICE_JID, "Alice Weber", false, {}},
    {FAMILY_JID, "Family", true, {"4915112345670", "4915112345671", "4916098765432"}},
    {CLIMBING_JID,
     "Climbing Crew",
     true,
     {"4915123456789", "447700900123", "14155550123", "4915701234567"}},
    {BOB_JID, "Bob Carter", false, {}},
    {"4915112345670@s.whatsapp.net", "Mum", false, {}},
    {"4916098765432@s.whatsapp.net", "Lena", false, {}},
    {CHLOE_JID, "Chloé Martin", false, {}},
    {DANIEL_JID, "Daniel Kim", false, {}},
    {"4915112345671@s.whatsapp.net", "Dad", false, {}},
};
constexpr int ALICE = 0, FAMILY = 1, CLIMBING = 2, BOB = 3, MUM = 4, LENA = 5, CHLOE = 6,
              DANIEL = 7, DAD = 8;
constexpr int FIXED_CHAT_COUNT = sizeof FIXED_CHATS / sizeof FIXED_CHATS[0];

struct Scripted {
  int chat;
  int days_before;  // before the script's last day
  int hour, minute;
  const char* from;  // a phone number, or nullptr for the user
  const char* content;
  const char* media_type;  // nullptr for text
};

const char* const A = "4915123456789";
const char* const B = "447700900123";
const char* const C = "33612345678";
const char* const D = "14155550123";
const char* const M = "4915112345670";
const char* const P = "4915112345671";
const char* const L = "4916098765432";
const char* const STRANGER = "4915701234567";

// The IDs follow this order: the tenth is HOLIDAY_PHOTO_ID.
const Scripted SCRIPT[] = {
    {CHLOE, 5, 20, 0, C, "Merci pour hier soir ! C'était génial 🎶", nullptr},
    {CHLOE, 5, 20, 5, nullptr, "Avec plaisir 😊 On remet ça bientôt ?", nullptr},
    {CHLOE, 5, 20, 10, C, "La vidéo du concert", "video"},
    {BOB, 3, 10, 0, B, "Here's the flat contract, can you have a look before Friday?", "document"},
    {BOB, 3, 10, 20, nullptr, "Will do today", nullptr},
    {BOB, 3, 16, 45, nullptr, "Looks fine to me, just sign page 3", nullptr},
    {ALICE, 2, 18, 2, A, "Hey! Are we still on for dinner on Friday?", nullptr},
    {ALICE, 2, 18, 5, nullptr, "Yes! 7pm at Luigi's?", nullptr},
    {ALICE, 2, 18, 6, A, "Perfect. I'll book a table for four", nullptr},
    {FAMILY, 1, 12, 10, M, "holiday photo", "image"},
    {ALICE, 2, 18, 30, A, "The menu, looks amazing 😋", "image"},
    {ALICE, 2, 18, 31, nullptr, "Can't wait!", nullptr},
    {ALICE, 1, 9, 15, A, "Could you send me the photos from the trip when you get a chance?",
     nullptr},
    {ALICE, 1, 9, 40, nullptr, "Sure, tonight 📸", nullptr},
    {FAMILY, 1, 12, 0, M, "Who's bringing the cake on Sunday?", nullptr},
    {FAMILY, 1, 12, 4, L, "I can bake one 🎂", nullptr},
    {FAMILY, 1, 12, 5, P, "Great, I'll get the candles", nullptr},
    {FAMILY, 1, 12, 30, nullptr, "I'll bring drinks", nullptr},
    {FAMILY, 0, 8, 0, P, "", "audio"},
    {CLIMBING, 0, 17, 45, D, "Bouldering tonight at 7?", nullptr},
    {CLIMBING, 0, 17, 50, B, "I'm in", nullptr},
    {CLIMBING, 0, 17, 52, A, "Me too! Bringing my new shoes", nullptr},
    {CLIMBING, 0, 18, 10, STRANGER, "Can I join? First time 😅", nullptr},
    {CLIMBING, 0, 18, 12, nullptr, "Of course, welcome!", nullptr},
    {MUM, 4, 19, 0, M, "Did you get home safely?", nullptr},
    {MUM, 4, 19, 30, nullptr, "Yes, all good. Thanks for dinner ❤️", nullptr},
    {LENA, 3, 21, 0, L, "Can I borrow your tent for the festival?", nullptr},
    {LENA, 3, 21, 10, nullptr, "Of course, pick it up whenever", nullptr},
    {DANIEL, 4, 8, 30, D, "Morning! Still up for a run on Saturday?", nullptr},
    {DANIEL, 4, 8, 45, nullptr, "Definitely, 9am at the park", nullptr},
    {DAD, 2, 7, 50, P, "Don't forget to call Lena tomorrow, it's her birthday!", nullptr},
    {DAD, 2, 8, 10, nullptr, "I won't 🎉", nullptr},
};
constexpr int SCRIPT_COUNT = sizeof SCRIPT / sizeof SCRIPT[0];
// The script's latest time of day (18:12); the script ends on the day before end_time when
// end_time comes earlier in its day.
constexpr std::int64_t SCRIPT_LAST_TIME_OF_DAY = 18 * 3600 + 12 * 60;

// ---------------------------------------------------------------------------------------
// Plans.

struct ChatPlan {
  std::string jid;
  std::optional<std::string> name;
  bool group = false;
  std::vector<std::string> members;  // the other people who write here (phone numbers)
  std::int64_t count = 0;            // filler messages
  std::int64_t last_time = -1;
};

struct MessagePlan {
  std::int64_t time;
  int chat;
  int script = -1;  // index into SCRIPT, or -1 for filler
};

// Fenwick tree over the chats' remaining message counts, for drawing a chat with a
// probability proportional to what it has left.
class Remaining {
 public:
  explicit Remaining(const std::vector<std::int64_t>& counts) : tree_(counts.size() + 1, 0) {
    for (size_t i = 0; i < counts.size(); ++i) add(i, counts[i]);
  }
  void add(size_t i, std::int64_t delta) {
    total_ += delta;
    for (size_t k = i + 1; k < tree_.size(); k += k & (~k + 1)) tree_[k] += delta;
  }
  // The chat holding the `target`-th remaining message (0 <= target < total()).
  size_t find(std::int64_t target) const {
    size_t pos = 0;
    size_t step = 1;
    while (step * 2 < tree_.size()) step *= 2;
    for (; step > 0; step /= 2) {
      if (pos + step < tree_.size() && tree_[pos + step] <= target) {
        pos += step;
        target -= tree_[pos];
      }
    }
    return pos;
  }
  std::int64_t total() const { return total_; }

 private:
  std::vector<std::int64_t> tree_;
  std::int64_t total_ = 0;
};

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

// "YYYY-MM-DD HH:MM:SS", the store's layout.
std::string store_time(std::int64_t t) {
  const std::int64_t days = floor_div(t, DAY);
  const std::int64_t secs = t - days * DAY;
  const std::chrono::year_month_day date = date_of_day(days);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<int>(static_cast<unsigned>(date.month())),
                static_cast<int>(static_cast<unsigned>(date.day())), static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}

std::string yyyymmdd(std::int64_t t) {
  const std::chrono::year_month_day date = date_of_day(floor_div(t, DAY));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", static_cast<int>(date.year()),
                static_cast<int>(static_cast<unsigned>(date.month())),
                static_cast<int>(static_cast<unsigned>(date.day())));
  return buf;
}

std::string hex16(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(v));
  return buf;
}

// Unique per index for a given seed (mix64 and the addition are both one-to-one), in the two
// shapes WhatsApp IDs take: "3EB0" and 16 hex digits (web and desktop) or 32 hex digits.
std::string message_id(std::uint64_t key, std::int64_t index) {
  const std::uint64_t k = mix64(key + static_cast<std::uint64_t>(index));
  if (k & 1) return "3EB0" + hex16(k);
  return hex16(k) + hex16(mix64(k ^ 0x5DEECE66DULL));
}

std::string script_id(int index) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "3EB0DEMO%012d", index + 1);
  return buf;
}

// Activity over the day: quiet at night, busy at lunch and in the evening.
const double HOUR_WEIGHT[24] = {1.0, 0.5, 0.3, 0.2, 0.2, 0.3, 1.0, 3.0, 5.0, 6.0, 6.0, 6.0,
                                7.0, 7.0, 6.0, 6.0, 6.0, 7.0, 8.0, 9.0, 9.0, 8.0, 5.0, 3.0};

int draw_hour(Random& r) {
  static const double TOTAL = [] {
    double t = 0;
    for (double w : HOUR_WEIGHT) t += w;
    return t;
  }();
  double u = r.real() * TOTAL;
  for (int h = 0; h < 24; ++h) {
    u -= HOUR_WEIGHT[h];
    if (u < 0) return h;
  }
  return 23;
}

// ---------------------------------------------------------------------------------------
// SQLite helpers.

void exec(sqlite3* db, const char* sql) {
  if (std::string error = sqlite::exec(db, sql); !error.empty()) throw std::runtime_error(error);
}

class Insert {
 public:
  Insert(sqlite3* db, const char* sql) : db_(db) {
    std::string error;
    st_ = sqlite::prepare(db, sql, error);
    if (!st_) throw std::runtime_error(error);
  }

  void text(int i, const std::string& v) { sqlite::bind_text(st_.get(), i, v); }
  void text(int i, const std::optional<std::string>& v) {
    if (v)
      text(i, *v);
    else
      sqlite3_bind_null(st_.get(), i);
  }
  void integer(int i, std::int64_t v) { sqlite3_bind_int64(st_.get(), i, v); }
  void run() {
    if (sqlite3_step(st_.get()) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_reset(st_.get());
    sqlite3_clear_bindings(st_.get());
  }

 private:
  sqlite3* db_;
  sqlite::Stmt st_;
};

// Text after leading white space and SQL comments.
std::string_view skip_comments(std::string_view sql) {
  for (;;) {
    const size_t start = sql.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return {};
    sql.remove_prefix(start);
    if (sql.starts_with("--")) {
      const size_t eol = sql.find('\n');
      sql.remove_prefix(eol == std::string_view::npos ? sql.size() : eol);
    } else if (sql.starts_with("/*")) {
      const size_t close = sql.find("*/");
      sql.remove_prefix(close == std::string_view::npos ? sql.size() : close + 2);
    } else {
      return sql;
    }
  }
}

// Runs the schema's CREATE TABLE statements only. Indexes built once over all rows are
// built much faster than indexes kept up to date row by row, so the rest of the schema runs
// after the inserts.
void create_tables(sqlite3* db) {
  const char* sql = MESSAGES_SCHEMA_SQL;
  while (*sql) {
    const char* tail = nullptr;
    std::string error;
    sqlite::Stmt st = sqlite::prepare(db, sql, error, 0, &tail);
    if (!error.empty()) throw std::runtime_error(error);
    if (st) {
      std::string_view text = skip_comments(sqlite3_sql(st.get()));
      const bool table =
          text.size() >= 12 && sqlite3_strnicmp(text.data(), "CREATE TABLE", 12) == 0;
      const int rc = table ? sqlite3_step(st.get()) : SQLITE_DONE;
      st.reset();
      if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    }
    sql = tail;
  }
}

// ---------------------------------------------------------------------------------------

std::vector<ChatPlan> plan_chats(Random& r, std::int64_t chat_count, bool large) {
  std::vector<ChatPlan> chats;
  std::unordered_set<std::string> used;
  for (int i = 0; i < FIXED_CHAT_COUNT && i < chat_count; ++i) {
    const FixedChat& f = FIXED_CHATS[i];
    ChatPlan c;
    c.jid = f.jid;
    c.name = f.name;
    c.group = f.group;
    if (f.group) {
      for (const char* m : f.members)
        if (m) c.members.push_back(m);
    } else {
      c.members.push_back(c.jid.substr(0, c.jid.find('@')));
    }
    used.insert(c.jid);
    chats.push_back(std::move(c));
  }
  used.insert(jid::user_jid(STRANGER));
  used.insert(jid::user_jid(MY_PHONE));

  auto fresh_phone = [&] {
    for (;;) {
      std::string phone = phone_number(r);
      if (used.insert(jid::user_jid(phone)).second) return phone;
    }
  };
  std::vector<std::string> contacts;  // phone numbers of the individual chats
  for (const ChatPlan& c : chats)
    if (!c.group) contacts.push_back(c.members[0]);

  while (static_cast<std::int64_t>(chats.size()) < chat_count) {
    ChatPlan c;
    if (r.chance(0.08) && contacts.size() >= 3) {
      c.group = true;
      for (;;) {
        c.jid = "120363" + std::to_string(100000000000LL + r.between(0, 899999999999LL)) + "@g.us";
        if (used.insert(c.jid).second) break;
      }
      c.name = group_name(r);
      const int members = static_cast<int>(r.between(3, 12));
      std::unordered_set<std::string> chosen;
      for (int k = 0; k < members; ++k) {
        // Mostly people the user has a chat with, some who are only in the group.
        std::string m = r.chance(0.7) ? contacts[r.below(contacts.size())] : fresh_phone();
        if (chosen.insert(m).second) c.members.push_back(m);
      }
    } else {
      const std::string phone = fresh_phone();
      c.jid = jid::user_jid(phone);
      // Large stores have a few chats with numbers that were never given a name.
      if (!large || !r.chance(0.03)) c.name = person_name(r);
      c.members.push_back(phone);
      contacts.push_back(phone);
    }
    chats.push_back(std::move(c));
  }
  return chats;
}

// Filler counts: one message for each chat the script leaves empty, the rest by a Zipf-like
// weight of the chat's rank, so that a few chats hold most messages.
void plan_counts(std::vector<ChatPlan>& chats, std::int64_t filler, bool scripted) {
  if (chats.empty()) return;
  std::int64_t left = filler;
  for (size_t i = 0; i < chats.size(); ++i) {
    const bool has_script = scripted && i < static_cast<size_t>(FIXED_CHAT_COUNT);
    chats[i].count = has_script ? 0 : 1;
    left -= chats[i].count;
  }
  std::vector<double> w(chats.size());
  double total = 0;
  for (size_t i = 0; i < chats.size(); ++i)
    total += w[i] = 1.0 / std::pow(static_cast<double>(i + 1), 1.05);
  std::int64_t given = 0;
  for (size_t i = 0; i < chats.size(); ++i) {
    const auto extra =
        static_cast<std::int64_t>(std::floor(static_cast<double>(left) * w[i] / total));
    chats[i].count += extra;
    given += extra;
  }
  chats[0].count += left - given;
}

// Whether the clock shows a wall-clock second; every second when no zone was given.
using Shown = std::function<bool(std::int64_t)>;

// Filler times: sorted, each on an odd second and at least two seconds after the one before,
// so that they never meet each other or the script (whose times are whole minutes), and each
// one the clock shows.
std::vector<std::int64_t> plan_times(Random& r, std::int64_t n, std::int64_t end_time,
                                     std::int64_t span_days, const Shown& shown) {
  const std::int64_t first_day = floor_div(end_time, DAY) - (span_days - 1);
  std::vector<std::int64_t> times(static_cast<size_t>(n));
  for (auto& t : times) {
    do {
      t = (first_day + r.between(0, span_days - 1)) * DAY + draw_hour(r) * 3600 +
          r.between(0, 59) * 60 + 2 * r.between(0, 29) + 1;
    } while (t >= end_time || (shown && !shown(t)));
  }
  std::sort(times.begin(), times.end());
  for (size_t i = 1; i < times.size(); ++i) {
    times[i] = std::max(times[i], times[i - 1] + 2);
    // Pushed into a skipped hour: on past it.
    while (shown && !shown(times[i])) times[i] += 2;
  }
  // Pushing forward may have crossed end_time: pull the tail back below it, to the last odd
  // seconds before it.
  std::int64_t limit = ((end_time - 1) & 1) ? end_time - 1 : end_time - 2;
  for (size_t i = times.size(); i-- > 0;) {
    while (shown && !shown(limit)) limit -= 2;
    if (times[i] <= limit) break;
    times[i] = limit;
    limit -= 2;
  }
  return times;
}

// ---------------------------------------------------------------------------------------
// Planning: what the history holds, decided before anything is written.

// The history as a plain value: its chats (each with the time of its latest message) and
// its messages in the order they are written, filler first, then the script. The texts of
// the filler are not in it: they are drawn from their own stream as the rows are written,
// in that same order, so that a plan of a million messages stays a few bytes a message.
struct HistoryPlan {
  std::vector<ChatPlan> chats;
  std::vector<MessagePlan> messages;
  std::uint64_t id_key = 0;     // message IDs
  std::uint64_t text_seed = 0;  // the filler's texts, senders and media
};

// How many chats a history of `n` messages gets: `asked`, or one chosen from the size, and
// never more than can each hold a message.
std::int64_t chat_count_for(std::int64_t asked, std::int64_t n, bool large, bool scripted,
                            std::int64_t filler) {
  std::int64_t chat_count = asked;
  if (chat_count == 0) chat_count = large ? std::clamp<std::int64_t>(n / 300, 12, 4000) : 12;
  if (scripted) chat_count = std::max<std::int64_t>(chat_count, FIXED_CHAT_COUNT);
  // Every chat holds at least one message.
  return std::min(chat_count, scripted ? FIXED_CHAT_COUNT + filler : n);
}

// The order of the filler: runs of messages in one chat, chats drawn by what they have left.
std::vector<int> plan_sequence(Random& r, const std::vector<ChatPlan>& chats, std::int64_t filler) {
  std::vector<std::int64_t> counts;
  for (const ChatPlan& c : chats) counts.push_back(c.count);
  Remaining remaining(counts);
  std::vector<int> sequence;
  sequence.reserve(static_cast<size_t>(filler));
  while (remaining.total() > 0) {
    const size_t c = remaining.find(
        static_cast<std::int64_t>(r.below(static_cast<std::uint64_t>(remaining.total()))));
    std::int64_t run = 1;
    while (run < counts[c] && r.chance(0.65)) ++run;
    for (std::int64_t k = 0; k < run; ++k) sequence.push_back(static_cast<int>(c));
    counts[c] -= run;
    remaining.add(c, -run);
  }
  return sequence;
}

// The script's lines, dated back from the last day that ends after the script's latest time.
void plan_script(std::vector<MessagePlan>& messages, std::int64_t end_time, const Shown& shown) {
  std::int64_t last_day = floor_div(end_time, DAY);
  if (end_time - last_day * DAY <= SCRIPT_LAST_TIME_OF_DAY) --last_day;
  std::unordered_set<std::int64_t> script_times;
  for (int i = 0; i < SCRIPT_COUNT; ++i) {
    const Scripted& s = SCRIPT[i];
    std::int64_t t = (last_day - s.days_before) * DAY + s.hour * 3600 + s.minute * 60;
    // The script keeps to daytime, where clocks change in hardly any zone; where they do,
    // its line comes at the next whole minute the clock shows that no other line has.
    while (shown && (!shown(t) || !script_times.insert(t).second)) t += 60;
    messages.push_back({t, s.chat, i});
  }
}

HistoryPlan plan_history(const Options& o, const Shown& shown) {
  if (o.messages < 0) throw std::runtime_error("the number of messages cannot be negative");
  if (o.chats < 0) throw std::runtime_error("the number of chats cannot be negative");
  const std::int64_t n = o.messages;
  const bool large = n > 5000;
  const bool scripted = n >= SCRIPT_COUNT;
  const std::int64_t filler = n - (scripted ? SCRIPT_COUNT : 0);

  // Independent streams, so that one part's draws do not shift another's.
  Random chat_rng(mix64(o.seed ^ 0x636861747301ULL));
  Random time_rng(mix64(o.seed ^ 0x74696D657302ULL));
  Random seq_rng(mix64(o.seed ^ 0x7365717503ULL));
  HistoryPlan plan;
  plan.text_seed = mix64(o.seed ^ 0x7465787404ULL);
  plan.id_key = mix64(o.seed ^ 0x696405ULL);

  plan.chats = plan_chats(chat_rng, chat_count_for(o.chats, n, large, scripted, filler), large);
  plan_counts(plan.chats, filler, scripted);
  const std::vector<int> sequence = plan_sequence(seq_rng, plan.chats, filler);
  const std::int64_t span_days = large ? 5 * 365 + 1 : 42;
  const std::vector<std::int64_t> times =
      plan_times(time_rng, filler, o.end_time, span_days, shown);

  plan.messages.reserve(static_cast<size_t>(n));
  for (std::int64_t i = 0; i < filler; ++i)
    plan.messages.push_back({times[static_cast<size_t>(i)], sequence[static_cast<size_t>(i)], -1});
  if (scripted) plan_script(plan.messages, o.end_time, shown);
  for (const MessagePlan& m : plan.messages) {
    ChatPlan& c = plan.chats[static_cast<size_t>(m.chat)];
    c.last_time = std::max(c.last_time, m.time);
  }
  return plan;
}

// ---------------------------------------------------------------------------------------
// Writing: the plan's rows, and the files behind its media messages.

struct MessageRow {
  std::string id, sender, content;
  std::optional<std::string> media_type, filename;
  bool from_me = false;
};

// The row of the plan's `i`-th message. A filler row draws its sender, media and text from
// `text_rng`; `media_counter` numbers the media files in message order.
MessageRow message_row(const HistoryPlan& plan, std::int64_t i, Random& text_rng,
                       std::int64_t& media_counter) {
  const MessagePlan& m = plan.messages[static_cast<size_t>(i)];
  const ChatPlan& c = plan.chats[static_cast<size_t>(m.chat)];
  MessageRow row;
  if (m.script >= 0) {
    const Scripted& s = SCRIPT[m.script];
    row.id = script_id(m.script);
    row.from_me = s.from == nullptr;
    row.sender = row.from_me ? MY_PHONE : s.from;
    row.content = s.content;
    if (s.media_type) row.media_type = s.media_type;
  } else {
    row.id = message_id(plan.id_key, i);
    row.from_me = text_rng.chance(c.group ? 0.2 : 0.45);
    if (row.from_me) {
      row.sender = MY_PHONE;
    } else {
      // In groups, the first members speak most.
      const double u = text_rng.real();
      row.sender =
          c.members[static_cast<size_t>(std::pow(u, 1.7) * static_cast<double>(c.members.size()))];
    }
    if (text_rng.chance(0.06)) {
      const double u = text_rng.real();
      row.media_type = u < 0.55 ? "image" : u < 0.67 ? "video" : u < 0.90 ? "audio" : "document";
      row.content = *row.media_type == "audio" ? "" : caption(text_rng);
    } else {
      row.content = message_text(text_rng);
    }
  }
  if (row.media_type) {
    ++media_counter;
    char seq[8];
    std::snprintf(seq, sizeof seq, "%04d", static_cast<int>(media_counter % 10000));
    const std::string date = yyyymmdd(m.time);
    const std::string& type = *row.media_type;
    if (type == "image")
      row.filename = "IMG-" + date + "-WA" + seq + ".png";
    else if (type == "video")
      row.filename = "VID-" + date + "-WA" + seq + ".mp4";
    else if (type == "audio")
      row.filename = "PTT-" + date + "-WA" + seq + ".opus";
    else if (m.script >= 0)
      row.filename = "Flat_contract_" + date.substr(0, 4) + ".pdf";
    else
      row.filename = document_name(text_rng);
  }
  return row;
}

// The file behind the media message `row`, the plan's `i`-th.
MediaItem media_item(const HistoryPlan& plan, std::int64_t i, const MessageRow& row) {
  const ChatPlan& c = plan.chats[static_cast<size_t>(plan.messages[static_cast<size_t>(i)].chat)];
  MediaItem item{row.id, c.jid, *row.media_type, *row.filename, "", ""};
  const std::uint64_t h = mix64(plan.id_key ^ static_cast<std::uint64_t>(i));
  if (item.media_type == "image") {
    item.mime_type = "image/png";
    item.bytes = png_bytes(static_cast<std::uint32_t>(h & 0xFFFFFF));
  } else if (item.media_type == "video") {
    item.mime_type = "video/mp4";
    item.bytes = mp4_bytes(static_cast<int>(3 + h % 20));
  } else if (item.media_type == "audio") {
    item.mime_type = "audio/ogg; codecs=opus";
    item.bytes = ogg_opus_bytes(static_cast<int>(1 + h % 5), static_cast<std::uint32_t>(h >> 32));
  } else {
    item.mime_type = "application/pdf";
    item.bytes = pdf_bytes(item.filename.substr(0, item.filename.size() - 4));
  }
  return item;
}

// The rest of the schema: the indexes, built over all rows at once. The trigram indexes are
// created empty after the rows, so they are filled in one pass too.
void finish_schema(sqlite3* db, bool search_index) {
  exec(db, MESSAGES_SCHEMA_SQL);
  if (search_index) {
    exec(db,
         "INSERT INTO messages_fts(messages_fts) VALUES ('rebuild');"
         "INSERT INTO chats_fts(chats_fts) VALUES ('rebuild')");
  } else {
    exec(db,
         "DROP TABLE messages_fts; DROP TABLE chats_fts;"
         "DROP TRIGGER IF EXISTS messages_fts_insert; DROP TRIGGER IF EXISTS messages_fts_delete;"
         "DROP TRIGGER IF EXISTS messages_fts_update; DROP TRIGGER IF EXISTS chats_fts_insert;"
         "DROP TRIGGER IF EXISTS chats_fts_delete; DROP TRIGGER IF EXISTS chats_fts_update;"
         "DROP INDEX IF EXISTS idx_messages_nul_content; DROP INDEX IF EXISTS idx_chats_nul_text");
  }
}

// Writes `plan` inside the caller's transaction.
Summary write_history(sqlite3* db, const HistoryPlan& plan, const Options& o) {
  // The text of every timestamp; without a stored_time, the store's plain layout.
  auto text_of = [&o](std::int64_t t) -> std::string {
    if (!o.stored_time) return store_time(t);
    std::optional<std::string> text = o.stored_time(t);
    if (!text) throw std::runtime_error("a message was dated at a time the clock skips");
    return std::move(*text);
  };
  Summary summary;
  create_tables(db);
  {
    Insert chat(db, "INSERT INTO chats (jid, name, last_message_time) VALUES (?, ?, ?)");
    for (const ChatPlan& c : plan.chats) {
      chat.text(1, c.jid);
      chat.text(2, c.name);
      if (c.last_time >= 0) chat.text(3, text_of(c.last_time));
      chat.run();
      ++summary.chats;
    }
  }
  Insert msg(db,
             "INSERT INTO messages (id, chat_jid, sender, content, timestamp, is_from_me,"
             " media_type, filename) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  Random text_rng(plan.text_seed);
  std::int64_t media_counter = 0;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(plan.messages.size()); ++i) {
    const MessagePlan& m = plan.messages[static_cast<size_t>(i)];
    const MessageRow row = message_row(plan, i, text_rng, media_counter);
    msg.text(1, row.id);
    msg.text(2, plan.chats[static_cast<size_t>(m.chat)].jid);
    msg.text(3, row.sender);
    msg.text(4, row.content);
    msg.text(5, text_of(m.time));
    msg.integer(6, row.from_me ? 1 : 0);
    msg.text(7, row.media_type);
    msg.text(8, row.filename);
    msg.run();
    ++summary.messages;
    if (row.media_type) {
      ++summary.media;
      if (o.on_media) o.on_media(media_item(plan, i, row));
    }
  }
  finish_schema(db, o.search_index);
  return summary;
}

}  // namespace

const int FIXED_MESSAGE_COUNT = SCRIPT_COUNT;

Summary generate_into(sqlite3* db, const Options& o) {
  // Whether the clock shows a wall-clock second; every second when no zone was given.
  Shown shown;
  if (o.stored_time) shown = [&o](std::int64_t t) { return o.stored_time(t).has_value(); };
  const HistoryPlan plan = plan_history(o, shown);
  exec(db, "BEGIN");
  try {
    Summary summary = write_history(db, plan, o);
    exec(db, "COMMIT");
    return summary;
  } catch (...) {
    sqlite::exec(db, "ROLLBACK");
    throw;
  }
}

Summary generate(const std::string& db_path, const Options& options) {
  std::error_code ec;
  if (std::filesystem::exists(db_path, ec))
    throw std::runtime_error("cannot create the store " + db_path + ": the file exists");
  std::string error;
  // Nothing else has the new file open, so there is no lock to wait for.
  sqlite::Db db =
      sqlite::open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 0, error, "out of memory");
  if (!db) throw std::runtime_error("cannot create the store " + db_path + ": " + error);
  try {
    // A new file that is thrown away on failure needs no durability while it is written.
    exec(db.get(),
         "PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY; PRAGMA cache_size = -131072");
    Summary s = generate_into(db.get(), options);
    // Closed here rather than by the handle, so that a failure to close is one of writing.
    if (sqlite3_close(db.get()) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db.get()));
    db.release();
    return s;
  } catch (const std::exception& e) {
    db.reset();
    std::filesystem::remove(db_path, ec);
    std::filesystem::remove(db_path + "-journal", ec);
    throw std::runtime_error("cannot create the store " + db_path + ": " + e.what());
  }
}

}  // namespace storegen
