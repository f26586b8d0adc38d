#pragma once
// Where media bytes live in the store, and the kinds of media. The simulated account keeps
// the bytes of every media message under "uploads/" (standing in for WhatsApp's servers);
// a download copies them into "media/" under a name built from sanitised parts.
#include <filesystem>
#include <string>

namespace media_files {

// "image", "video", "audio" or "document", from the file name's extension (case
// insensitive); anything unknown is a document.
std::string media_type_for(const std::filesystem::path& file);

// Where the bytes of message `id` in chat `chat_jid` are kept. Both parts are hex-encoded,
// so distinct messages never share a file and no ID can name a path outside "uploads/".
std::filesystem::path upload_path(const std::filesystem::path& store_dir,
                                  const std::string& chat_jid, const std::string& id);

std::filesystem::path media_dir(const std::filesystem::path& store_dir);

// One path component made of [A-Za-z0-9._@+-] only, never starting with a dot (so never
// "." or ".."), at most 80 characters, never empty. When anything had to change, a short
// digest of the original is appended so that different inputs stay apart.
std::string safe_component(const std::string& raw);

// The downloaded file of message `id` in chat `chat_jid`:
// media/<safe chat>/<safe id>-<safe file name>. A missing file name becomes "media" with
// an extension for `media_type`.
std::filesystem::path download_path(const std::filesystem::path& store_dir,
                                    const std::string& chat_jid, const std::string& id,
                                    const std::string& filename, const std::string& media_type);

}  // namespace media_files
