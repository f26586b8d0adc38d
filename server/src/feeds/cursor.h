#pragma once
// Cursors of the events: a position in one store, sealed with a key of that store so that
// a cursor we did not hand out, or one handed out for another store, is told apart from a
// real one. The key is 32 random bytes kept in the store directory (events.key), made by
// the first server that needs it: every host session starts a new server process, and a
// cursor handed out by the last one must still open. A key derived from the store itself
// (its path, its inode, its first rows) would either change when the store is moved or
// restored, or be the same for two copies; a kept key goes with the directory.
#include <filesystem>
#include <optional>
#include <string>

#include "sys/expected.h"

namespace feeds {

struct CursorKey {
  std::string bytes;
};

inline constexpr char KEY_FILE[] = "events.key";

// The key of the store in `store_dir`, made there first when it has none. Two servers
// making it at once agree: the file is linked into place only when absent, and read back.
sys::Expected<CursorKey> store_key(const std::filesystem::path& store_dir);

// `payload` (no '.') with its seal, for the feed `feed`: "<payload>.<32 hex digits>".
std::string seal(const CursorKey& key, const std::string& feed, const std::string& payload);

// The payload of `cursor` when it carries our seal for `feed`; nothing otherwise.
std::optional<std::string> unseal(const CursorKey& key, const std::string& feed,
                                  const std::string& cursor);

}  // namespace feeds
