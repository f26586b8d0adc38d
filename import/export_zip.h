#pragma once
// A chat export with media: a zip holding the chat's text and the attached files. The
// archive is judged whole before anything in it is read: an entry that could land outside
// the media store, a link, a name twice, encryption, or sizes that only a zip bomb has
// refuse the whole file. Reading then streams, counting what each entry really gives, so
// an archive that lies about its sizes is stopped at what it declared.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "import/chat_export.h"
#include "sys/expected.h"

namespace export_zip {

// All entries together may unpack to this much: the export file limit's worth of media
// compresses hardly at all, so an honest export comes nowhere near it.
inline constexpr std::uint64_t MAX_UNPACKED_BYTES = 4ULL << 30;
// Photos and videos do not compress and chat text compresses about tenfold; an entry
// that unpacks to more than this many times its packed size is a bomb. Entries below
// RATIO_FLOOR_BYTES unpacked are not judged (tiny files compress well for real).
inline constexpr std::uint64_t MAX_RATIO = 100;
inline constexpr std::uint64_t RATIO_FLOOR_BYTES = 1ULL << 20;
// An export holds one text and at most the media of 10,000 messages.
inline constexpr std::size_t MAX_ENTRIES = 20000;

struct EntryInfo {
  std::string name;  // as stored: relative, "/"-separated, checked
  std::uint64_t size = 0;
};

struct Handle;

class Archive {
 public:
  Archive();
  ~Archive();
  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;

  // The files of the archive (directories left out), in archive order.
  const std::vector<EntryInfo>& entries() const;

  // The entry holding the chat's text: "_chat.txt" (iPhone), else the one ".txt" entry
  // at the top. Nothing when there is none or more than one could be it.
  std::optional<std::string> chat_text() const;

  // The file entry whose last name component is `file_name`; nothing when none.
  std::optional<std::string> find(const std::string& file_name) const;

  // A reader of entry `name` (one of entries()); one entry is read at a time, and opening
  // another ends the previous reader.
  sys::Expected<chat_export::Source> open_entry(const std::string& name);

  // Writes entry `name` to `target` (a new file, mode 0600), replacing nothing: fails when
  // `target` exists. On failure nothing is left at `target`.
  sys::Expected<void> extract(const std::string& name, const std::filesystem::path& target);

 private:
  friend sys::Expected<Archive> open(const std::filesystem::path& zip);
  std::unique_ptr<Handle> h_;
};

// Opens and judges `zip`; refusals say what is wrong with it.
sys::Expected<Archive> open(const std::filesystem::path& zip);

// Whether `path` starts like a zip archive.
bool looks_like_zip(const std::filesystem::path& path);

}  // namespace export_zip
