#pragma once
// A synthetic messages.db: a believable WhatsApp history, the same for the same seed, for the
// demo, the stand-in bridge, the tests and the benchmarks. It uses the one schema file.
//
// What a store holds:
// - Individual chats named after people, with phone-number JIDs such as
//   4915123456789@s.whatsapp.net, and some groups (JIDs 120363...@g.us) with several senders.
// - Messages over six weeks (up to 5,000 messages) or five years (more), ending just before
//   Options::end_time; activity is skewed (a few chats hold most messages) and comes in bursts;
//   texts run from "ok" to a few sentences; about 6% are media (image, video, audio,
//   document) with a file name and small real file bytes (PNG, MP4, Ogg Opus, PDF).
// - Timestamps in the layout "YYYY-MM-DD HH:MM:SS" (wall clock, no offset), or the one
//   Options::stored_time gives, so text order is time order; each chat's last_message_time is
//   the timestamp of its newest message; no two messages share a timestamp. Senders are stored as
//   bare phone numbers, as the bridge does; the user's own messages have is_from_me 1 and the
//   sender MY_PHONE.
//
// Fixed demo content, present in every store of at least FIXED_MESSAGE_COUNT messages, dated
// in the last five days before end_time (message IDs "3EB0DEMO" + 12 digits):
// - "Alice Weber" (ALICE_JID): plans dinner on Friday at Luigi's, sends the menu as an image,
//   asks for the trip photos.
// - "Bob Carter" (BOB_JID): sends a flat contract as a PDF document.
// - "Chloé Martin" (CHLOE_JID): writes in French and sends a concert video.
// - "Daniel Kim", "Mum", "Dad", "Lena" (individual chats with a few lines each).
// - Group "Family" (FAMILY_JID: Mum, Dad, Lena and the user): who brings the cake on Sunday,
//   Mum's image "holiday photo", Dad's voice note.
// - Group "Climbing Crew" (CLIMBING_JID: Alice, Bob, Daniel, a number with no chat of its own,
//   and the user): bouldering tonight at 7.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace storegen {

inline constexpr char MY_PHONE[] = "4917612340000";
inline constexpr char ALICE_JID[] = "4915123456789@s.whatsapp.net";
inline constexpr char BOB_JID[] = "447700900123@s.whatsapp.net";
inline constexpr char CHLOE_JID[] = "33612345678@s.whatsapp.net";
inline constexpr char DANIEL_JID[] = "14155550123@s.whatsapp.net";
inline constexpr char FAMILY_JID[] = "120363041234567890@g.us";
inline constexpr char CLIMBING_JID[] = "120363159876543210@g.us";
// The ID of Mum's image "holiday photo" in the Family group.
inline constexpr char HOLIDAY_PHOTO_ID[] = "3EB0DEMO000000000010";
// How many scripted messages the fixed demo content has.
extern const int FIXED_MESSAGE_COUNT;

// 2025-06-13 20:00:00 (a Friday evening), as seconds since 1970 of that wall-clock time.
inline constexpr std::int64_t DEFAULT_END_TIME = 1749844800;

// The file behind one media message, handed out while the store is written.
struct MediaItem {
  std::string message_id;
  std::string chat_jid;
  std::string media_type;  // "image", "video", "audio" or "document"
  std::string filename;    // as in the message's filename column
  std::string mime_type;
  std::string bytes;  // the file's content: small, but a real file of its type
};

struct Options {
  std::uint64_t seed = 1;
  // How many messages in all, the fixed demo content included.
  std::int64_t messages = 400;
  // How many chats; 0 chooses from the size (12 for a demo, up to a few thousand).
  std::int64_t chats = 0;
  // Every message is older than this wall-clock time (seconds since 1970, no time zone).
  std::int64_t end_time = DEFAULT_END_TIME;
  // Called once per media message, in message order, before the transaction commits; an
  // exception from it aborts the generation. The bytes are only made when this is set.
  std::function<void(const MediaItem&)> on_media;
  // The stored text of a wall-clock second (seconds since 1970 of that wall-clock time, as
  // end_time), for every timestamp written (messages and last_message_time), or nothing for a
  // second the clock never shows (the hour skipped when clocks go forward): no message is
  // dated then. Later seconds must give texts that sort later. Unset: "YYYY-MM-DD HH:MM:SS".
  std::function<std::optional<std::string>(std::int64_t wall_seconds)> stored_time;
  // Whether the store gets the trigram search indexes of the schema. Without them it is a
  // store as written before they existed, which readers must still answer from.
  bool search_index = true;
};

struct Summary {
  std::int64_t chats = 0;
  std::int64_t messages = 0;
  std::int64_t media = 0;
};

// Creates the store file `db_path`, which must not exist yet, and fills it. Throws
// std::runtime_error naming the path and the reason; a half-written file is removed.
Summary generate(const std::string& db_path, const Options& options);

// Creates the schema (tables that exist are kept) and adds the chats and messages to an open
// database in one transaction, rolled back on failure. The rows must not exist yet. Throws
// std::runtime_error.
Summary generate_into(sqlite3* db, const Options& options);

}  // namespace storegen
