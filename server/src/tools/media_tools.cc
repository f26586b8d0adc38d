/*
 * Answers view_media by turning a message's downloaded media file into tool content: a text block
 * of facts, plus an image or audio block when the file can be shown. The handler asks the bridge
 * to download the file, file_in_store confirms that the resolved path lies inside the store, and
 * view_media_file picks a Kind from the stored media type and the file's first bytes, then hands
 * off to the picture, video or audio answer. Each answer builds its text through facts, so every
 * reply carries the size, caption and path in the same places. Unreadable or undecodable pictures
 * throw std::runtime_error, whose text becomes the tool's error.
 */
#include "tools/media_tools.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "bridge/send.h"
#include "media/ffmpeg.h"
#include "media/image.h"
#include "store/location.h"

namespace tools {
namespace {

namespace fs = std::filesystem;
using mcp::json;

enum class Kind { picture, sticker, video, audio, other };

// The store's kind of media first; a document is a picture when its bytes are one.
Kind kind_of(const std::optional<std::string>& media_type, media::Format sniffed) {
  // A missing media type compares as empty, so it falls through to the sniffed format; "gif"
  // counts as video and "ptt" or "voice" as audio.
  const std::string t = media_type.value_or("");
  if (t == "sticker") return Kind::sticker;
  if (t == "image") return Kind::picture;
  if (t == "video" || t == "gif") return Kind::video;
  if (t == "audio" || t == "ptt" || t == "voice") return Kind::audio;
  // Any other type, such as "document", goes to picture_answer when its bytes sniff as a known
  // format; picture_answer then reports the formats it cannot show.
  return sniffed == media::Format::unknown ? Kind::other : Kind::picture;
}

// The MIME type of audio a host can play as it is, by its first bytes; empty for others.
std::string audio_mime_type(std::string_view b) {
  if (b.substr(0, 4) == "OggS") return "audio/ogg";
  // MP3 starts either with an ID3 tag or with an MPEG frame sync: a 0xFF byte followed by a byte
  // whose top three bits are set.
  if (b.substr(0, 3) == "ID3" ||
      (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && (b[1] & 0xE0) == 0xE0)) {
    return "audio/mpeg";
  }
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WAVE") return "audio/wav";
  if (b.substr(0, 4) == "fLaC") return "audio/flac";
  // Any ISO media file, with "ftyp" at offset 4, is labelled audio/mp4 here, because only files
  // already classed as audio reach this check.
  if (b.size() >= 8 && b.substr(4, 4) == "ftyp") return "audio/mp4";
  return "";
}

// The first bytes of a file, enough for every signature above.
std::string head_of(const std::string& path) {
  // Sixteen bytes covers the longest check, RIFF....WAVE at twelve bytes. A short file shrinks the
  // buffer to what was read, and a file that cannot be opened gives an empty head, which matches
  // no signature.
  std::string head(16, '\0');
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    head.resize(std::fread(head.data(), 1, head.size(), f));
    std::fclose(f);
  } else {
    head.clear();
  }
  return head;
}

std::string dims(int w, int h) { return std::to_string(w) + " x " + std::to_string(h) + " pixels"; }

std::string duration_line(const std::optional<double>& d) {
  if (!d) return "Duration: unknown";
  char exact[32];
  // One decimal place sits beside the clock text; 2 seconds gives "Duration: 0:02 (2.0 s)", as the
  // test expects.
  std::snprintf(exact, sizeof exact, "%.1f", *d);
  return "Duration: " + media::clock_text(*d) + " (" + exact + " s)";
}

// The text block: the lines given, then the caption and the path every answer ends with.
mcp::Block facts(std::vector<std::string> lines, const sys::RegularFile& file,
                 const store::MediaMessage& m) {
  // The size goes second, right after the Type line, or first when there are no lines. For {Type,
  // Format, Shown} the block reads Type, Size, Format, Shown, then Caption if it is non-empty,
  // then Path.
  lines.insert(lines.begin() + std::min<std::size_t>(1, lines.size()),
               "Size: " + std::to_string(file.size) + " bytes");
  if (m.caption && !m.caption->empty()) lines.push_back("Caption: " + *m.caption);
  lines.push_back("Path: " + file.path);
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return {mcp::Block::Kind::text, std::move(text), ""};
}

mcp::Result picture_answer(const std::string& type, const sys::RegularFile& file,
                           const store::MediaMessage& m, const media::ViewOptions& options) {
  // The file's size is checked before any read, so a huge file never enters memory, and read_file
  // is then given the same bound.
  if (file.size > MAX_PICTURE_FILE_BYTES) {
    return mcp::Blocks{{facts(
        {"Type: " + type, "Shown: not shown, the file is larger than the " +
                              std::to_string(MAX_PICTURE_FILE_BYTES) + " bytes read as a picture"},
        file, m)}};
  }
  auto bytes = sys::read_file(file.path, MAX_PICTURE_FILE_BYTES);
  if (!bytes) throw std::runtime_error("Cannot read the media file: " + bytes.error());
  const media::Format format = media::sniff(*bytes);
  // HEIC and unrecognised bytes give text only rather than an error, so the model still gets the
  // facts and the path.
  if (format == media::Format::heic || format == media::Format::unknown) {
    return mcp::Blocks{{facts({"Type: " + type, std::string("Shown: cannot show this format (") +
                                                    media::format_name(format) + ") as an image"},
                              file, m)}};
  }
  auto pic = media::view_image(*bytes, options);
  // A decode failure, such as a truncated JPEG, becomes the tool's error, with the path appended
  // so the user can open the file.
  if (!pic) throw std::runtime_error(pic.error() + " The file is at " + file.path + ".");
  std::string format_line = std::string("Format: ") + media::format_name(pic->source) + ", " +
                            dims(pic->source_width, pic->source_height);
  if (pic->animated) format_line += ", animated (the first frame is shown)";
  // view_image picks the output encoding, and anything other than PNG is reported as JPEG.
  std::string shown = std::string("Shown: ") + (pic->mime_type == "image/png" ? "PNG" : "JPEG") +
                      ", " + dims(pic->width, pic->height);
  return mcp::Blocks{{facts({"Type: " + type, format_line, shown}, file, m),
                      {mcp::Block::Kind::image, std::move(pic->bytes), pic->mime_type}}};
}

mcp::Result video_answer(const sys::Sys& s, const sys::RegularFile& file,
                         const store::MediaMessage& m) {
  auto still = media::video_still(s, file.path, media::MAX_LONG_SIDE);
  // With no still, the duration is probed separately; when there is a still, its own duration is
  // used instead.
  if (!still) {
    return mcp::Blocks{{facts({"Type: video", duration_line(media::media_duration(s, file.path)),
                               "Shown: no still (" + still.error() + ")"},
                              file, m)}};
  }
  // The still goes through the same view_image step as pictures, with default options.
  auto pic = media::view_image(still->png);
  if (!pic) throw std::runtime_error(pic.error() + " The file is at " + file.path + ".");
  return mcp::Blocks{{facts({"Type: video", duration_line(still->duration),
                             "Shown: a still from its start, " +
                                 std::string(pic->mime_type == "image/png" ? "PNG" : "JPEG") +
                                 ", " + dims(pic->width, pic->height)},
                            file, m),
                      {mcp::Block::Kind::image, std::move(pic->bytes), pic->mime_type}}};
}

mcp::Result audio_answer(const sys::Sys& s, const sys::RegularFile& file,
                         const store::MediaMessage& m, bool attach) {
  // The duration line is computed first, so every audio answer carries it, attached or not.
  const std::string duration = duration_line(media::media_duration(s, file.path));
  const std::string mime = audio_mime_type(head_of(file.path));
  // The checks run in this order: a format hosts cannot play, then a client without audio content,
  // then size. So an unplayable file reports its format even to a client without audio.
  if (mime.empty()) {
    return mcp::Blocks{
        {facts({"Type: audio", duration, "Audio: not attached, its format is not one hosts play"},
               file, m)}};
  }
  if (!attach) {
    return mcp::Blocks{
        {facts({"Type: audio", duration,
                "Audio: not attached, this client's protocol revision has no audio content"},
               file, m)}};
  }
  if (file.size > MAX_AUDIO_BYTES) {
    return mcp::Blocks{{facts({"Type: audio", duration,
                               "Audio: not attached, the file is larger than the " +
                                   std::to_string(MAX_AUDIO_BYTES) + " bytes sent as audio"},
                              file, m)}};
  }
  // The bytes are attached unchanged, with the MIME type taken from their signature.
  auto bytes = sys::read_file(file.path, MAX_AUDIO_BYTES);
  if (!bytes) throw std::runtime_error("Cannot read the media file: " + bytes.error());
  return mcp::Blocks{
      {facts({"Type: audio", duration, "Audio: attached as " + mime + ", the file as received"},
             file, m),
       {mcp::Block::Kind::audio, std::move(*bytes), mime}}};
}

}  // namespace

sys::Expected<sys::RegularFile> file_in_store(const std::string& path,
                                              const std::string& store_dir) {
  std::error_code ec;
  // weakly_canonical resolves the store directory even if part of it does not exist. canonical
  // requires the media file to exist and resolves all of its symbolic links, so a link inside the
  // store that points out is caught.
  const fs::path store = fs::weakly_canonical(store_dir, ec);
  if (ec)
    return sys::Unexpected{"Cannot resolve the store directory " + store_dir + ": " + ec.message()};
  const fs::path real = fs::canonical(path, ec);
  if (ec) return sys::Unexpected{"The media file " + path + " is not there: " + ec.message()};
  // This compares path components, not characters: a store at /s accepts /s/media/a.jpg but
  // rejects /s2/a.jpg. It also rejects any resolved path shorter than the store, because all of
  // the store's components must be matched.
  auto [s, r] = std::mismatch(store.begin(), store.end(), real.begin(), real.end());
  if (s != store.end()) {
    return sys::Unexpected{"The bridge named a file outside the store (" + path +
                           "); only files in the store are read."};
  }
  // The resolved path, not the one the bridge gave, is returned and read later. The store
  // directory itself passes the prefix test and is refused here as not a regular file.
  auto file = sys::regular_file(real.string());
  if (!file) return sys::Unexpected{"The media file " + path + " is not a regular file."};
  return *file;
}

mcp::Result view_media_file(const sys::Sys& s, const sys::RegularFile& file,
                            const store::MediaMessage& m, bool audio) {
  const std::string head = head_of(file.path);
  // Only the sixteen bytes from head_of are sniffed, which is enough to classify the file but not
  // to decode it.
  const Kind kind = kind_of(m.media_type, media::sniff(head));
  switch (kind) {
    case Kind::picture:
      // Ordinary pictures use default view options, and a document whose bytes are an image is
      // labelled "image document".
      return picture_answer(
          m.media_type.value_or("image") == "document" ? "image document" : "image", file, m, {});
    case Kind::sticker:
      return picture_answer(
          "sticker", file, m,
          {.max_long_side = media::MAX_STICKER_SIDE, .encoding = media::Encoding::png});
    case Kind::video:
      return video_answer(s, file, m);
    case Kind::audio:
      return audio_answer(s, file, m, audio);
    case Kind::other:
      break;
  }
  // Other files get the stored type, or "unknown" when the store has none, plus the file name when
  // there is one.
  std::vector<std::string> lines = {"Type: " + m.media_type.value_or("unknown")};
  if (m.filename && !m.filename->empty()) lines.push_back("File name: " + *m.filename);
  lines.push_back("Shown: nothing, only pictures, stickers, videos and audio are shown");
  return mcp::Blocks{{facts(std::move(lines), file, m)}};
}

mcp::Tool view_media_tool() {
  return {
      .name = "view_media",
      .title = "View media",
      .description =
          "Look at or listen to the media of a WhatsApp message: a photo, image or sticker as an "
          "image, a video as its first frame, a voice note or other audio as audio, with a line "
          "of facts; use download_media instead when the user wants the file itself.",
      .params = {{"message_id", mcp::ParamType::string, std::nullopt, "the message's ID"},
                 {"chat_jid", mcp::ParamType::string, std::nullopt, "its chat's JID"}},
      .returns = "Images are at most " + std::to_string(media::MAX_LONG_SIDE) +
                 " pixels on the long side; audio comes as received (voice notes as audio/ogg), "
                 "up to " +
                 std::to_string(MAX_AUDIO_BYTES) + " bytes. Other files give the text only.",
      // It saves the file where download_media does, and changes nothing that was there.
      .annotations = {.read_only = true,
                      .destructive = false,
                      .idempotent = true,
                      .open_world = true},
      .acts_on_account = false,
      .handler = [](const json& args, mcp::CallContext& ctx) -> mcp::Result {
        const std::string id = args["message_id"].get<std::string>();
        const std::string chat = args["chat_jid"].get<std::string>();
        std::optional<std::string> path = bridge::download_media(ctx.sys, id, chat);
        // A missing or empty path from the bridge ends the call before any file is touched.
        if (!path || path->empty()) throw std::runtime_error("Failed to download media");
        auto file = file_in_store(*path, store::STORE_DIR());
        if (!file) throw std::runtime_error(file.error());
        // A message missing from the store yields an empty MediaMessage, so kind_of falls back to
        // sniffing and the text has no caption or file name.
        const store::MediaMessage m =
            store::media_message(ctx.sys, id, chat).value_or(store::MediaMessage{});
        // ctx.audio says whether the client's protocol revision knows audio content.
        return view_media_file(ctx.sys, *file, m, ctx.audio);
      },
  };
}

}  // namespace tools
