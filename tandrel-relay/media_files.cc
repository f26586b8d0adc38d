#include "tandrel-relay/media_files.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "sys/digest.h"
#include "sys/text.h"

namespace media_files {
namespace {

namespace fs = std::filesystem;

constexpr size_t MAX_COMPONENT = 80;

std::string short_digest(const std::string& s) { return sys::hex(sys::sha256(s).substr(0, 4)); }

bool allowed(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ||
         c == '@' || c == '+';
}

}  // namespace

std::string media_type_for(const fs::path& file) {
  static const std::map<std::string, std::string> by_extension = {
      {".jpg", "image"},  {".jpeg", "image"}, {".png", "image"}, {".gif", "image"},
      {".webp", "image"}, {".heic", "image"}, {".bmp", "image"}, {".mp4", "video"},
      {".mov", "video"},  {".m4v", "video"},  {".mkv", "video"}, {".webm", "video"},
      {".3gp", "video"},  {".avi", "video"},  {".ogg", "audio"}, {".opus", "audio"},
      {".oga", "audio"},  {".mp3", "audio"},  {".m4a", "audio"}, {".aac", "audio"},
      {".wav", "audio"},  {".flac", "audio"}, {".amr", "audio"},
  };
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = by_extension.find(ext);
  return it == by_extension.end() ? "document" : it->second;
}

fs::path upload_path(const fs::path& store_dir, const std::string& chat_jid,
                     const std::string& id) {
  return store_dir / "uploads" / sys::hex(chat_jid) / sys::hex(id);
}

fs::path media_dir(const fs::path& store_dir) { return store_dir / "media"; }

std::string safe_component(const std::string& raw) {
  std::string out;
  for (char c : raw) out.push_back(allowed(c) ? c : '_');
  for (char& c : out) {
    if (c != '.') break;
    c = '_';
  }
  if (out.size() > MAX_COMPONENT) {
    // Keep the end, where a file name's extension is.
    out = out.substr(0, MAX_COMPONENT / 2) + out.substr(out.size() - MAX_COMPONENT / 2 + 10);
  }
  if (out.empty()) out = "_";
  if (out != raw) {
    // The digest goes before the extension so the file still opens with the right program.
    auto dot = out.rfind('.');
    std::string tag = "-" + short_digest(raw);
    if (dot == std::string::npos || dot == 0 || out.size() - dot > 8) {
      out += tag;
    } else {
      out.insert(dot, tag);
    }
  }
  return out;
}

fs::path download_path(const fs::path& store_dir, const std::string& chat_jid,
                       const std::string& id, const std::string& filename,
                       const std::string& media_type) {
  static const std::map<std::string, std::string> default_names = {{"image", "media.jpg"},
                                                                   {"video", "media.mp4"},
                                                                   {"audio", "media.ogg"},
                                                                   {"sticker", "media.webp"}};
  std::string name = filename;
  if (name.empty()) {
    auto it = default_names.find(media_type);
    name = it == default_names.end() ? "media.bin" : it->second;
  }
  // Only the last component of a stored name counts: a sender picks it, not us.
  name = fs::path(name).filename().string();
  return media_dir(store_dir) / safe_component(chat_jid) /
         (safe_component(id) + "-" + safe_component(name));
}

}  // namespace media_files
