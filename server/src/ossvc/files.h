#pragma once
// File operations for installing: files are replaced by writing a temporary file beside
// them and renaming it over them, so a reader (or a running executable) never sees a
// half-written file and a failure leaves the old one in place. Failures throw
// std::system_error naming the operation and the path.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sys/sys.h"

namespace ossvc {

// The home directory: HOME (USERPROFILE on Windows) when set and not empty, else the
// password database entry of the user. Throws std::runtime_error when neither is known.
std::filesystem::path home_dir(const sys::Sys& s);

// Creates `dir` and its missing parents with `mode` (further narrowed by the umask);
// existing directories are left as they are. Throws when a component cannot be created or
// is not a directory.
void make_dirs(const std::filesystem::path& dir, unsigned mode);

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` with a file holding `content` and permission bits `mode`. The directory
// must exist. On failure the old file is unchanged and no temporary file is left.
void write_file_replacing(const std::filesystem::path& path, std::string_view content,
                          unsigned mode);

// Replaces `dst` with a copy of `src`, keeping the source's permission bits (without group
// and other write) and its access and modification times. `dst` may be an executable that
// is running: it keeps running from the old file. The caller sets the final mode.
void copy_file_replacing(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace ossvc
