#pragma once
// Whether one path lies inside a folder: the server's allowed send folders and the bridge's
// removal of its own executable both ask it, and must agree on what "inside" means.
#include <filesystem>

namespace sys {

// True when `inner` equals `outer` or lies below it, comparing whole path components, so
// "/a/docs-evil" is not inside "/a/docs"; a trailing separator on `outer` adds no folder.
// Both must be absolute and normalised (canonical paths are).
bool path_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

// True when `inner` lies strictly below `outer`: inside it and not the folder itself.
bool path_below(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace sys
