#include "policy/folders.h"

#include <filesystem>

#include "sys/paths.h"

namespace policy {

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
      if (sys::path_inside(real, real_dir)) return AllowedFile{real.string()};
    }
  }
  return sys::Unexpected{"Not sent: " + media_path + " is not inside a folder the user allows in " +
                         SEND_DIRS_VAR + "; only files from those folders may be sent."};
}

}  // namespace policy
