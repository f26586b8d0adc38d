#include "sys/paths.h"

namespace sys {

bool path_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o) {
    // A trailing separator shows up as one empty last component; it adds no folder.
    if (o->empty() && std::next(o) == outer.end()) break;
    if (i == inner.end() || *i != *o) return false;
    ++i;
  }
  return true;
}

bool path_below(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // Inside each other is the same folder, spelt with or without a trailing separator.
  return path_inside(inner, outer) && !path_inside(outer, inner);
}

}  // namespace sys
