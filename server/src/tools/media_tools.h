#pragma once
// The tool that shows a message's media to the model: pictures as images, videos as a still,
// voice notes as audio, and the facts of every other file as text.
#include <cstddef>
#include <string>

#include "mcp/tool.h"
#include "store/media_message.h"
#include "sys/expected.h"
#include "sys/files.h"

namespace tools {

// Voice notes and audio larger than this go as text only. Hosts cut tool results at about
// 1 MiB, and this much is about 1 MiB in Base64: some three minutes of a voice note at the
// 32 kbit/s WhatsApp records.
inline constexpr std::size_t MAX_AUDIO_BYTES = 768 * 1024;
// Pictures larger than this file size are not read (a 108-megapixel camera JPEG is about
// 40 MB); memory then stays within this and the decoder's own bound.
inline constexpr std::size_t MAX_PICTURE_FILE_BYTES = 64 * 1024 * 1024;

mcp::Tool view_media_tool();

// The file at `path` (as the bridge named it) when it is a regular file inside `store_dir`,
// symbolic links resolved; otherwise the sentence the tool answers with.
sys::Expected<sys::RegularFile> file_in_store(const std::string& path,
                                              const std::string& store_dir);

// The answer for `file`, a file inside the store, of message `m`; audio is attached only when
// `audio` says the client knows audio content. Throws std::runtime_error with the tool's
// error text for a picture that is corrupt, truncated or too large to decode.
mcp::Result view_media_file(const sys::Sys& s, const sys::RegularFile& file,
                            const store::MediaMessage& m, bool audio = true);

}  // namespace tools
