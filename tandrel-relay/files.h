#pragma once
// File helpers shared by everything the bridge writes into the store directory.
#include <filesystem>
#include <optional>
#include <string>

namespace files {

// Writes `data` to a temporary file beside `path` with `mode`, flushes it to disk and
// renames it over `path`, so a reader sees the old content or the new, never a part.
// Returns "" on success, else what failed; the temporary file is removed on failure.
std::string write_atomic(const std::filesystem::path& path, const std::string& data, int mode);

// Copies the file at `from` to `to` the same way (temporary file, rename), with `mode`.
std::string copy_atomic(const std::filesystem::path& from, const std::filesystem::path& to,
                        int mode);

// Creates `dir` and its missing parents; a directory created here gets mode 0700. An
// existing directory keeps its mode (it may be one the user chose). Refuses a symbolic
// link in place of the last component, so nothing is written through it.
std::string make_private_dir(const std::filesystem::path& dir);

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> read_all(const std::filesystem::path& path);

// "what: path: reason" from the current errno.
std::string errno_text(const std::string& what, const std::filesystem::path& path);

}  // namespace files
