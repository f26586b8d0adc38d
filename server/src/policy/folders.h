#pragma once
// Which files a send may take: the file's real path must lie inside one of the folders the
// person chose.
#include <string>

#include "policy/settings.h"
#include "sys/expected.h"

namespace policy {

// The file to send, symbolic links and ".." resolved: the path that was checked and that
// the bridge is given, so that what goes out is what was allowed.
struct AllowedFile {
  std::string real_path;
};

// `media_path` must name an existing file. Folders that do not exist hold nothing and are
// skipped; a relative entry refuses every file send. A refusal's message is the answer the
// send tool gives ("Not sent: ...").
sys::Expected<AllowedFile> check_send_file(const SendDirs& dirs, const std::string& media_path);

}  // namespace policy
