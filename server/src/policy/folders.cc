#include "policy/folders.h"

#include <filesystem>

namespace policy {

bool path_inside(const std::string& inner, const std::string& outer) {
  namespace fs = std::filesystem;
  fs::path in(inner), out(outer);
  auto i = in.begin();
  for (auto o = out.begin(); o != out.end(); ++o) {
    // A trailing separator shows up as one empty last component; it adds no folder.
    if (o->empty() && std::next(o) == out.end()) break;
    if (i == in.end() || *i != *o) return false;
    ++i;
  }
  return true;
}

sys::Expected<AllowedFile> check_send_file(const SendDirs& dirs, const std::string& media_path) {
  namespace fs = std::filesystem;
  if (!dirs.bad.empty()) {
    return sys::Unexpected{
        std::string("Not sent: ") + SEND_DIRS_VAR + " holds \"" + dirs.bad.front() +
        "\", which is not an absolute path, so no file may be sent until the user "
        "corrects that setting."};
  }
  std::error_code ec;
  fs::path real = fs::canonical(media_path, ec);
  if (!ec) {
    for (const std::string& dir : dirs.dirs) {
      std::error_code dir_ec;
      fs::path real_dir = fs::canonical(dir, dir_ec);
      if (dir_ec || !fs::is_directory(real_dir, dir_ec)) continue;
      if (path_inside(real.string(), real_dir.string())) return AllowedFile{real.string()};
    }
  }
  return sys::Unexpected{"Not sent: " + media_path + " is not inside a folder the user allows in " +
                         SEND_DIRS_VAR + "; only files from those folders may be sent."};
}

}  // namespace policy
