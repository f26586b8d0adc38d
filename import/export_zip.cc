/*
 * Opens a zip export with minizip and checks its whole directory up front. It refuses the archive
 * over a single entry with an unsafe name, encryption, a link or special file, a duplicate name or
 * an unknown compression, and over too many entries, too large a total or too high a ratio. open()
 * fills a Handle with the unzFile, the file entries with their declared sizes, and an index by
 * last name component; Archive forwards to it. Only one entry is open at a time: open_entry closes
 * the current one, and the Source it returns reads through the shared Handle. extract copies one
 * entry into a new file and deletes that file on failure.
 */
#include "import/export_zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "sys/files.h"

namespace export_zip {
namespace {

namespace fs = std::filesystem;

// The zip's general-purpose flag bit for an encrypted entry.
constexpr unsigned long FLAG_ENCRYPTED = 1;
// "Version made by" host 3 is Unix, whose external attributes carry the file mode above
// bit 16.
constexpr unsigned long HOST_UNIX = 3;
// open() reads names into a buffer one byte larger, so a longer name can be detected and refused.
constexpr std::size_t MAX_NAME_BYTES = 1024;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "media/a.jpg" gives "a.jpg"; a name without a slash is returned whole.
std::string last_component(const std::string& name) {
  auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Why an entry name is unsafe to unpack anywhere, or "" when it is not.
std::string unsafe_name(const std::string& name) {
  if (name.empty()) return "an entry without a name";
  if (name.find('\0') != std::string::npos) return "an entry name with a NUL byte";
  if (name.find('\\') != std::string::npos) return "an entry name with a backslash: " + name;
  if (name[0] == '/') return "an entry with an absolute path: " + name;
  // Any name whose second byte is ':' is refused, "a:b" as well as "C:x".
  if (name.size() > 1 && name[1] == ':') return "an entry with a drive letter: " + name;
  size_t start = 0;
  // Each component between slashes is compared exactly with "..": "a/../b" and "a/.." are refused,
  // "a..b" and "..x" pass. The bound start <= size also visits the empty tail after a final slash,
  // which never equals "..".
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0)
      return "an entry with \"..\" in its path: " + name;
    start = end + 1;
  }
  return "";
}

}  // namespace

// Owns the unzFile; the destructor closes an open entry before the archive. entry_open mirrors
// whether minizip has a current file, which makes close_entry harmless to repeat.
struct Handle {
  unzFile zip = nullptr;
  std::vector<EntryInfo> entries;
  // Entries by their last name component, the first of each name: an export's text names
  // its attachments without folders, and a large export names thousands of them.
  std::unordered_map<std::string, std::string> by_file_name;
  bool entry_open = false;
  ~Handle() {
    if (entry_open) unzCloseCurrentFile(zip);
    if (zip) unzClose(zip);
  }
  void close_entry() {
    if (entry_open) unzCloseCurrentFile(zip);
    entry_open = false;
  }
};

// Every accessor dereferences h_, so it needs an Archive made by open() and not moved from.
Archive::Archive() = default;
Archive::~Archive() = default;
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;

const std::vector<EntryInfo>& Archive::entries() const { return h_->entries; }

// Only a top-level "_chat.txt" is taken at once. Otherwise there must be exactly one top-level
// file ending in ".txt" in any case: "Chat.TXT" alone is returned, while "a.txt" beside "b.txt"
// gives nothing.
std::optional<std::string> Archive::chat_text() const {
  std::optional<std::string> top_txt;
  int top_txts = 0;
  for (const auto& e : h_->entries) {
    if (e.name == "_chat.txt") return e.name;
    if (e.name.find('/') == std::string::npos && ends_with(lower(e.name), ".txt")) {
      top_txt = e.name;
      ++top_txts;
    }
  }
  if (top_txts == 1) return top_txt;
  return std::nullopt;
}

// The lookup is by exact last component, so the same file name in two folders resolves to the
// first in directory order.
std::optional<std::string> Archive::find(const std::string& file_name) const {
  auto it = h_->by_file_name.find(file_name);
  if (it == h_->by_file_name.end()) return std::nullopt;
  return it->second;
}

sys::Expected<chat_export::Source> Archive::open_entry(const std::string& name) {
  Handle* h = h_.get();
  // minizip keeps one current file per archive, so a Source handed out earlier reports its entry
  // closed from here on.
  h->close_entry();
  auto it = std::find_if(h->entries.begin(), h->entries.end(),
                         [&](const EntryInfo& e) { return e.name == name; });
  if (it == h->entries.end()) return sys::Unexpected{"no entry " + name + " in the archive"};
  // The 1 asks minizip for a case-sensitive match.
  if (unzLocateFile(h->zip, name.c_str(), 1) != UNZ_OK || unzOpenCurrentFile(h->zip) != UNZ_OK) {
    return sys::Unexpected{"cannot open " + name + " in the archive"};
  }
  h->entry_open = true;
  const std::uint64_t declared = it->size;
  // Behind a shared pointer, every copy of the reader counts the same bytes.
  auto given = std::make_shared<std::uint64_t>(0);
  // The reader holds a plain pointer to the Handle and must not be called after the Archive is
  // gone.
  return chat_export::Source(
      [h, declared, given, name](char* buf, size_t n) -> sys::Expected<size_t> {
        if (!h->entry_open) return sys::Unexpected{"the archive entry " + name + " was closed"};
        // Never more than was declared (and judged): an entry that inflates beyond its
        // declared size is stopped one byte past it.
        std::uint64_t room = declared - *given + 1;
        unsigned ask = static_cast<unsigned>(std::min<std::uint64_t>({n, room, 1U << 30}));
        int got = unzReadCurrentFile(h->zip, buf, ask);
        if (got < 0) return sys::Unexpected{"the archive entry " + name + " is damaged"};
        *given += static_cast<std::uint64_t>(got);
        if (*given > declared) {
          return sys::Unexpected{"the archive entry " + name + " unpacks to more than it declares"};
        }
        // A read of 0 ends the entry, and closing it checks the CRC. Later calls report the entry
        // closed instead of returning 0 again, so callers stop at the first 0.
        if (got == 0) {
          bool crc_ok = unzCloseCurrentFile(h->zip) == UNZ_OK;
          h->entry_open = false;
          if (!crc_ok) return sys::Unexpected{"the archive entry " + name + " fails its checksum"};
        }
        return static_cast<size_t>(got);
      });
}

sys::Expected<void> Archive::extract(const std::string& name, const fs::path& target) {
  auto source = open_entry(name);
  if (!source) return sys::Unexpected{source.error()};
  // O_EXCL and O_NOFOLLOW make the call fail if anything, a link included, already has the name,
  // so the unlink below only removes a file made here.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return sys::Unexpected{sys::errno_message("cannot create " + target.string(), errno)};
  std::string failure;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto got = (*source)(buf.data(), buf.size());
    if (!got) {
      failure = got.error();
      break;
    }
    if (*got == 0) break;
    size_t done = 0;
    while (done < *got) {
      ssize_t w = ::write(fd, buf.data() + done, *got - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = sys::errno_message("cannot write " + target.string(), errno);
        break;
      }
      done += static_cast<size_t>(w);
    }
    if (!failure.empty()) break;
  }
  // fsync runs only after a full copy, and a later close error is kept only when nothing failed
  // earlier, so the first cause is reported.
  if (failure.empty() && ::fsync(fd) != 0) {
    failure = sys::errno_message("cannot write " + target.string(), errno);
  }
  if (::close(fd) != 0 && failure.empty()) {
    failure = sys::errno_message("cannot write " + target.string(), errno);
  }
  if (!failure.empty()) {
    ::unlink(target.c_str());
    return sys::Unexpected{failure};
  }
  return {};
}

bool looks_like_zip(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char magic[4] = {};
  ssize_t n = ::read(fd, magic, sizeof magic);
  ::close(fd);
  // "PK\3\4" opens a local file header and "PK\5\6" an empty archive's end record; a file shorter
  // than four bytes is not a zip. O_NONBLOCK keeps opening a FIFO from blocking.
  return n == 4 && magic[0] == 'P' && magic[1] == 'K' &&
         ((magic[2] == 3 && magic[3] == 4) || (magic[2] == 5 && magic[3] == 6));
}

sys::Expected<Archive> open(const fs::path& zip) {
  Archive a;
  a.h_ = std::make_unique<Handle>();
  Handle& h = *a.h_;
  h.zip = unzOpen64(zip.c_str());
  if (!h.zip) return sys::Unexpected{"not a readable zip archive"};
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(h.zip, &global) != UNZ_OK)
    return sys::Unexpected{"not a readable zip archive"};
  // The entry count comes from the end record and is checked before the directory is walked.
  if (global.number_entry > MAX_ENTRIES) {
    return sys::Unexpected{"the archive holds " + std::to_string(global.number_entry) +
                           " entries, more than an export has (" + std::to_string(MAX_ENTRIES) +
                           ")"};
  }
  std::set<std::string> names;
  std::uint64_t total = 0;
  int rc = unzGoToFirstFile(h.zip);
  while (rc == UNZ_OK) {
    unz_file_info64 info{};
    char raw[MAX_NAME_BYTES + 1] = {};
    if (unzGetCurrentFileInfo64(h.zip, &info, raw, sizeof raw, nullptr, 0, nullptr, 0) != UNZ_OK) {
      return sys::Unexpected{"the archive's directory is damaged"};
    }
    if (info.size_filename > MAX_NAME_BYTES)
      return sys::Unexpected{"an entry name longer than 1024 bytes"};
    // The name is built from the declared length, not up to a NUL, so an embedded NUL survives to
    // be refused by unsafe_name.
    std::string name(raw, info.size_filename);
    if (std::string why = unsafe_name(name); !why.empty())
      return sys::Unexpected{"the archive holds " + why};
    if (info.flag & FLAG_ENCRYPTED) return sys::Unexpected{"the archive is encrypted: " + name};
    // Only the type bits say what an entry is. Many tools (Python's zipfile among them)
    // write the permission bits alone, type 0: that is a regular file.
    const bool unix_host = (info.version >> 8) == HOST_UNIX;
    // The host is the high byte of "version made by"; an entry from any other host is taken as
    // type 0.
    const unsigned long type = unix_host ? (info.external_fa >> 16) & S_IFMT : 0;
    if (type == S_IFLNK) return sys::Unexpected{"the archive holds a link: " + name};
    if (type == S_IFCHR || type == S_IFBLK || type == S_IFIFO || type == S_IFSOCK) {
      return sys::Unexpected{"the archive holds a special file: " + name};
    }
    // name.back() is safe because unsafe_name refused empty names.
    const bool directory = name.back() == '/' || type == S_IFDIR;
    // Directories count for duplicate names too.
    if (!names.insert(name).second)
      return sys::Unexpected{"the archive holds the name " + name + " twice"};
    if (!directory) {
      // Only stored (0) and deflated entries are read.
      if (info.compression_method != 0 && info.compression_method != Z_DEFLATED) {
        return sys::Unexpected{"the archive uses a compression this reader does not know: " + name};
      }
      total += info.uncompressed_size;
      // The per-entry test catches one huge entry and the sum catches many; the loop stops as soon
      // as the total passes the limit.
      if (info.uncompressed_size > MAX_UNPACKED_BYTES || total > MAX_UNPACKED_BYTES) {
        return sys::Unexpected{"the archive would unpack to more than " +
                               std::to_string(MAX_UNPACKED_BYTES >> 30) + " GiB"};
      }
      // Small entries are exempt from the ratio. A compressed size of 0 counts as 1, which avoids
      // dividing by zero.
      if (info.uncompressed_size > RATIO_FLOOR_BYTES &&
          info.uncompressed_size / std::max<std::uint64_t>(info.compressed_size, 1) > MAX_RATIO) {
        return sys::Unexpected{"the archive entry " + name + " unpacks to over " +
                               std::to_string(MAX_RATIO) +
                               " times its size, as only a zip bomb does"};
      }
      // Directories are neither listed nor indexed; emplace keeps the first entry of each last
      // component.
      h.entries.push_back({name, info.uncompressed_size});
      h.by_file_name.emplace(last_component(name), name);
    }
    rc = unzGoToNextFile(h.zip);
  }
  // Only the end of the list counts as success; any other code left by the walk is damage.
  if (rc != UNZ_END_OF_LIST_OF_FILE) return sys::Unexpected{"the archive's directory is damaged"};
  return a;
}

}  // namespace export_zip
