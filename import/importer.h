#pragma once
// Importing the phone app's chat exports (a chat's ".txt", or the ".zip" with its media)
// into messages.db: one transaction per file, imported whole or not at all, and nothing
// twice. Used by the "import" command and by the pairing page's upload form.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "import/chat_export.h"
#include "import/import_store.h"
#include "import/zone.h"
#include "sys/expected.h"

namespace importer {

// The largest export file taken, text or zip. The app exports at most 40,000 messages
// without media (a few megabytes) and 10,000 with it; media of that many messages stay
// well within this. A larger file is refused before anything is read.
inline constexpr std::uint64_t MAX_FILE_BYTES = 2ULL << 30;
// What the pairing page takes in one upload: the files at the command's limit and the
// form's own framing, and no more files than a person picks by hand.
inline constexpr std::uint64_t MAX_UPLOAD_BYTES = MAX_FILE_BYTES + (1ULL << 20);
inline constexpr size_t MAX_UPLOAD_FILES = 64;

// The store an import writes, as its caller keeps it.
struct Store {
  std::filesystem::path dir;  // holds messages.db
  // The linked account's own number (digits with country code), which the person's own
  // messages carry; empty when no account is linked, and then they carry no sender.
  std::string own_number;
  // Creates messages.db with its schema where it is missing. Called only once a file is
  // about to be written, so a run that writes nothing creates nothing.
  std::function<sys::Expected<void>()> prepare;
  // Where the file attached to message `id` of chat `chat_jid` is kept. Folders on the way
  // that do not exist are made (and removed again when the file is refused).
  std::function<std::filesystem::path(const std::string& chat_jid, const std::string& id)>
      media_path;
};

struct Options {
  zone::Zone zone;                       // the zone the phone showed its times in
  std::vector<std::string> me;           // --me: names (or numbers) that are the person
  std::optional<std::string> chat_name;  // --chat-name
  std::optional<bool> group;             // --group (true) or --individual (false)
  bool dry_run = false;                  // read and report, write nothing
};

struct Input {
  std::filesystem::path path;  // where the bytes are
  std::string name;            // the file's name as the person has it (an upload's own name)
};

struct FileOutcome {
  std::string name;  // Input::name
  bool imported = false;
  std::string error;  // when refused: why, naming the line where it applies
  std::string chat_name;
  std::string chat_jid;
  bool group = false;
  size_t read = 0;                // messages read
  size_t added = 0;               // messages new to the store
  size_t skipped_system = 0;      // system lines
  size_t skipped_deleted = 0;     // deleted markers
  size_t skipped_duplicates = 0;  // already in the store (or twice in the file)
  size_t media_files = 0;         // attached files put into the media store
  std::string me;                 // who was taken as the person; empty: nobody
  // Refused because nothing told which sender is the person: the senders to choose from.
  bool me_undecided = false;
  // Refused because neither the file's name nor Options::chat_name gave the chat's name.
  bool chat_name_unknown = false;
  std::vector<std::string> senders;
  chat_export::DateOrder order = chat_export::DateOrder::day_month_year;
  bool order_assumed = false;
  bool dry_run = false;
};

// The one line that reports `o`: the chat, group or individual, the counts, who was taken
// as me and, where nothing decided it, the date order assumed. A refusal's line is its
// reason.
std::string summary_line(const FileOutcome& o);

// Messages read so far in the file being imported; called every few thousand messages.
using Progress = std::function<void(const std::string& name, size_t messages_read)>;
// A file's outcome, as soon as it is decided (before the next file is read).
using Finished = std::function<void(const FileOutcome& outcome)>;

// Imports each input into `store` in turn; a refused file leaves the
// store as it was and the others go on. "Me" is inferred across all inputs where
// Options::me names nobody, so every file is surveyed before the first is written.
// `finished` hears of each outcome in input order, as the returned list holds them.
std::vector<FileOutcome> import_files(const Store& store, const Options& options,
                                      const std::vector<Input>& inputs,
                                      const Progress& progress = {}, const Finished& finished = {});

// The imports recorded in `store`, oldest first.
sys::Expected<std::vector<import_store::ImportRecord>> list_imports(const Store& store);

// Removes imports `ids` (see import_store::remove) and then the files of the messages that
// went, where Store::media_path keeps them. Fails, removing nothing, on an unknown ID.
sys::Expected<import_store::Removed> remove_imports(const Store& store,
                                                    const std::vector<std::int64_t>& ids);

// One line for --list and the page: the ID first, as a bare token, then what it holds.
std::string record_line(const import_store::ImportRecord& r);

// "12,345": a count with its thousands separated.
std::string grouped(std::size_t n);

// "1 message", "2 messages", "12,345 messages": a count with its noun, thousands separated.
std::string counted(std::size_t n, const std::string& one, const std::string& many);

}  // namespace importer
