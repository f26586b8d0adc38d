#include "audio/inputs.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string_view>
#include <vector>

namespace audio {
namespace {

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

bool contains_ci(std::string_view text, std::string_view needle) {
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (starts_with_ci(text.substr(i), needle)) return true;
  }
  return false;
}

// The size of an ID3v2 tag at the start of `head` (header, body and footer), or nothing
// when none starts there.
std::optional<std::uint64_t> id3v2_tag_size(std::string_view head) {
  if (head.size() < 10 || head.substr(0, 3) != "ID3") return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(head.data());
  if (b[3] == 0xFF || b[4] == 0xFF) return std::nullopt;
  std::uint64_t body = 0;
  for (int i = 6; i < 10; ++i) {
    if (b[i] & 0x80) return std::nullopt;  // sizes are 7 bits a byte
    body = body << 7 | b[i];
  }
  const bool footer = b[5] & 0x10;
  return 10 + body + (footer ? 10 : 0);
}

// Whether a line of the text window starts with `prefix`. The probes that look for lines
// stop at the first NUL, as text does; the caller passes the window cut there.
bool has_line_starting(std::string_view text, std::string_view prefix) {
  for (std::size_t at = 0; at < text.size();) {
    if (text.substr(at).starts_with(prefix)) return true;
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
    if (at < text.size() && text[at] == '\r') ++at;
  }
  return false;
}

// The name part ffmpeg reads before looking at any content: a scheme ("concat:",
// "subfile,", "pipe:", ...) makes it open something else than the file, and a "%" in the
// name of an image makes it read a numbered sequence of files.
std::optional<std::string> name_reason(const std::string& path) {
  std::size_t scheme = 0;
  auto scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  };
  while (scheme < path.size() && scheme_char(path[scheme])) ++scheme;
  if (scheme > 0 && (path.compare(scheme, 1, ":") == 0 || path.starts_with("subfile,")))
    return "its name begins like a URL (\"" + path.substr(0, scheme + 1) +
           "\"), which ffmpeg opens as a protocol rather than as this file";
  const std::size_t slash = path.rfind('/');
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  if (name.find('%') != std::string::npos)
    return "its name contains \"%\", which ffmpeg reads as a pattern for a numbered sequence of "
           "files";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> other_inputs_reason(const std::string& path) {
  if (auto why = name_reason(path)) return why;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;

  // ffmpeg consumes every leading ID3v2 tag before the demuxer reads, so a playlist behind
  // a tag is still a playlist.
  std::uint64_t start = 0;
  std::string head(10, '\0');
  for (int tags = 0;; ++tags) {
    in.seekg(static_cast<std::streamoff>(start));
    in.read(head.data(), 10);
    std::optional<std::uint64_t> size =
        id3v2_tag_size(std::string_view(head.data(), static_cast<std::size_t>(in.gcount())));
    if (!size) break;
    if (tags == MAX_ID3_TAGS)
      return "it starts with more than " + std::to_string(MAX_ID3_TAGS) + " ID3 tags";
    start += *size;
  }
  in.clear();
  in.seekg(static_cast<std::streamoff>(start));
  std::string window(PROBE_BYTES, '\0');
  in.read(window.data(), static_cast<std::streamsize>(window.size()));
  window.resize(static_cast<std::size_t>(in.gcount()));

  std::string_view body = window;
  // A byte-order mark or blank space in front changes nothing for a reader of lines.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  body.remove_prefix(std::min(body.find_first_not_of(" \t\r\n"), body.size()));

  if (body.starts_with("#EXTM3U"))
    return "it is an HLS playlist (#EXTM3U), a list of other media files";
  if (body.starts_with("ffconcat version"))
    return "it is an ffconcat script, a list of other media files";
  if (body.starts_with("MLVI"))
    return "it is a Magic Lantern video, which ffmpeg reads together with its sibling files";

  // The text probes read up to the first NUL, like a C string.
  std::string_view text = std::string_view(window).substr(0, window.find('\0'));
  if (has_line_starting(text, "c=IN IP"))
    return "it is a session description (SDP), which makes ffmpeg receive a network stream";
  if (contains_ci(text, "<MPD"))
    return "it is a DASH manifest (<MPD>), a list of other media files";
  if (text.find("<CompositionPlaylist") != std::string_view::npos)
    return "it is an IMF composition playlist, a list of other media files";
  return std::nullopt;
}

}  // namespace audio
