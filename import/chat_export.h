#pragma once
// Reading the text of a chat export from the phone app ("Export chat"): which of its line
// layouts a file uses, decided once for the whole file, and the entries its lines make.
// Nothing here touches the store; the importer decides what the entries become.
//
// A file is read twice through a Source: survey() decides the layout and the date order
// and gathers who wrote, then entries() walks the messages under that decision. Both
// stream, so memory is bounded by one message whatever the file's size.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/zone.h"
#include "sys/expected.h"

namespace chat_export {

// The app caps a text at 65,536 characters, at most four bytes each in UTF-8; a message
// larger than this (with its media line and caption) is not one the app wrote.
inline constexpr size_t MAX_MESSAGE_BYTES = 256 * 1024 + 1024;
// A chat export starts with a header line at once (after a byte-order mark and perhaps an
// empty line or two); a file without one in its first lines is something else.
inline constexpr int HEADER_SEARCH_LINES = 32;
// Distinct senders the survey keeps; the largest groups have 1,024 members, so more than
// this is not a chat.
inline constexpr size_t MAX_SENDERS = 4096;

// Reads up to `n` bytes into `buf`; 0 at the end. A failure is the reader's message.
using Source = std::function<sys::Expected<size_t>(char* buf, size_t n)>;

enum class Layout {
  android,  // "DATE, TIME - Sender: text"
  ios,      // "[DATE, TIME] Sender: text"
  older,    // "DATE, TIME: Sender: text"
};

enum class DateOrder { day_month_year, month_day_year, year_month_day };

struct Format {
  Layout layout = Layout::android;
  DateOrder order = DateOrder::day_month_year;
  // True when nothing in the file decided between day and month first and day first was
  // taken; the import says so on the file's line.
  bool order_assumed = false;
};

// A wall-clock time as the phone showed it; no zone.
using LocalTime = zone::Civil;

struct Survey {
  Format format;
  // Who wrote messages (system lines excluded), in order of first appearance, names as
  // in the file with invisible marks removed and blanks trimmed; at most MAX_SENDERS.
  std::vector<std::string> senders;
  // Whether a system line shows a group event ("X created group", "X added Y", ...).
  bool group_event = false;
};

enum class Kind {
  message,  // a message someone wrote
  system,   // a notice of the app: encryption, group events, number changes
  deleted,  // the marker of a deleted message
};

enum class Media {
  none,
  omitted,   // exported without the file ("<Media omitted>", "image omitted")
  attached,  // the file is in the export ("NAME (file attached)", "<attached: NAME>")
};

struct Entry {
  size_t line = 0;  // the header's line number in the file, from 1
  Kind kind = Kind::message;
  LocalTime time;
  std::string sender;  // as in survey(); empty for a system line without one
  // The text, its inner line breaks as "\n", without an edited marker; for media, the
  // caption (empty when there is none).
  std::string text;
  Media media = Media::none;
  // For media: "image", "video", "audio", "document" or "sticker" where the marker or the
  // file's name says which, else "media".
  std::string media_type;
  std::string attached_name;  // Media::attached: the file's name as the export gives it
};

// `chat_name` lets iOS notices attributed to the chat itself be told from messages.
// Fails, naming the line where it applies, on: an empty file, bytes that are not UTF-8 or
// hold a NUL, no header line among the first HEADER_SEARCH_LINES lines, a message larger
// than MAX_MESSAGE_BYTES, or the Source's own failure.
sys::Expected<Survey> survey(const Source& source, std::string_view chat_name);

// Calls `on_entry` for every entry in file order, under `format` as survey() decided it: a
// line is a header only in that layout and date order, every other line belongs to the
// message before it. Fails as survey() does; `on_entry` returning a failure stops the walk
// with it.
sys::Expected<void> entries(const Source& source, const Format& format, std::string_view chat_name,
                            const std::function<sys::Expected<void>(const Entry&)>& on_entry);

// The digits with country code of a sender given as a phone number ("+49 151 23456789",
// with blanks, dashes, U+2011 or parentheses): "4915123456789". Nothing for a name.
std::optional<std::string> phone_digits(std::string_view sender);

// The chat's name from an export's file name: "WhatsApp Chat with NAME.txt",
// "WhatsApp Chat - NAME.zip", "WhatsApp-Chat mit NAME.txt" and the other languages the
// app writes. Nothing when the name does not say (an iOS "_chat.txt", a renamed file).
std::optional<std::string> chat_name_from_file_name(std::string_view file_name);

// "image", "video", "audio", "document" or "sticker" for an attached file's name.
std::string media_type_for_name(std::string_view file_name);

}  // namespace chat_export
