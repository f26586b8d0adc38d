#pragma once
// Files as both programs write them: a file is replaced by writing a temporary file beside
// it and renaming it over it, so a reader (or a running executable) never sees a
// half-written file and a failure leaves the old one in place. Failures are values whose
// message names the operation, the path and the system's reason; `or_throw` (sys/expected.h)
// is the adapter for callers that let them through as exceptions.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sys/expected.h"
#include "sys/sys.h"

namespace sys {

// The home directory: HOME (USERPROFILE on Windows) when set and not empty, else the
// user's entry in /etc/passwd. Throws std::runtime_error when neither is known.
std::filesystem::path home_dir(const Sys& s);

inline constexpr char PASSWD_FILE[] = "/etc/passwd";
// A local password file of a few thousand users fits many times over.
inline constexpr std::size_t MAX_PASSWD_BYTES = 4 * 1024 * 1024;

// The home directory of the first line of password-file text `passwd` whose user id is
// `uid`; nothing when no line names it or its home field is empty.
std::optional<std::string> _passwd_home(std::string_view passwd, unsigned uid);

// Creates `dir` and its missing parents with `mode` (further narrowed by the umask);
// existing directories are left as they are. Fails when a component cannot be created or
// is not a directory.
Expected<void> make_dirs(const std::filesystem::path& dir, unsigned mode);

// Creates `dir` and its missing parents; `dir` itself, when created here, gets exactly mode
// 0700. An existing directory keeps its mode (it may be one the user chose). Refuses a
// symbolic link in place of the last component, so nothing is written through it.
Expected<void> make_private_dir(const std::filesystem::path& dir);

// Whole files of text this size and below are read; a larger one is refused rather than
// read without end. Callers reading something larger say so.
inline constexpr std::size_t MAX_READ_BYTES = 64 * 1024 * 1024;

// The whole content of a regular file of at most `max_bytes`. Opening never waits (a FIFO
// in its place is refused, not waited on), and anything that is not a regular file (a
// directory, a device behind a symbolic link) is refused, so the read is bounded.
Expected<std::string> read_file(const std::filesystem::path& path,
                                std::size_t max_bytes = MAX_READ_BYTES);

// Replaces `path` with a file holding `content` and exactly the permission bits `mode`,
// flushed to disk before the rename. The directory must exist. On failure the old file is
// unchanged and no temporary file is left.
Expected<void> write_file_replacing(const std::filesystem::path& path, std::string_view content,
                                    unsigned mode);

// Replaces `dst` with a copy of `src` the same way. With a `mode`, the copy gets exactly
// that mode; without one it keeps the source's permission bits (without group and other
// write) and its access and modification times, as a copy of a program should. `dst` may
// be an executable that is running: it keeps running from the old file.
Expected<void> copy_file_replacing(const std::filesystem::path& src,
                                   const std::filesystem::path& dst,
                                   std::optional<unsigned> mode = std::nullopt);

// A regular file as one look found it (symbolic links followed): its path and size. A path
// is checked once where it comes in and this is handed on, so that nothing further down
// looks again and perhaps finds something else.
struct RegularFile {
  std::string path;
  std::uintmax_t size = 0;
};

// The file at `path` when it is a regular file; nothing when it is missing, not a regular
// file, or cannot be looked at.
std::optional<RegularFile> regular_file(const std::string& path);

// Closes a descriptor when the scope ends, however the function leaves it.
struct ClosedAtEnd {
  int fd;
  ~ClosedAtEnd();
};

// "<what>: <strerror(err)>", the form every failure above takes.
std::string errno_message(const std::string& what, int err);

}  // namespace sys
