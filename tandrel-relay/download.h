#pragma once
// Downloading a message's media from the simulated account into the store's media folder.
#include <filesystem>
#include <string>

namespace download {

struct Outcome {
  bool success = false;
  std::string message;  // what happened, for a person to read
  std::string path;     // the saved file's absolute path on success
};

// Finds message `message_id` in chat `chat_jid` and writes its media under media/, with a
// file name built from sanitised parts (see media_files::download_path). An unknown
// message, one without media, or media whose bytes are gone is an Outcome with success
// false. Downloading again replaces the earlier file.
Outcome fetch(const std::filesystem::path& store_dir, bool linked, const std::string& message_id,
              const std::string& chat_jid);

}  // namespace download
