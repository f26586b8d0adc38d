#include "media/ffmpeg.h"

#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <vector>

#include "audio/inputs.h"
#include "sys/files.h"

namespace media {
namespace fs = std::filesystem;

namespace {

// A still of at most 1,568 pixels a side as PNG: well under this.
constexpr std::size_t MAX_STILL_BYTES = 16 * 1024 * 1024;

// The beginning of every run: no banner, nothing read from our standard input (which is the
// MCP stream's source only in the parent, but ffmpeg must never wait on it), and the input.
std::vector<std::string> ffmpeg_args(const std::string& path) {
  return {"ffmpeg", "-hide_banner", "-nostdin", "-i", path};
}

std::optional<std::string> refusal(const std::string& path) {
  if (auto why = audio::other_inputs_reason(path))
    return "Refusing to read " + path + ": " + *why + ".";
  return std::nullopt;
}

}  // namespace

std::optional<double> parse_duration(const std::string& log) {
  const std::string key = "Duration: ";
  auto at = log.find(key);
  if (at == std::string::npos) return std::nullopt;
  int h = 0, m = 0;
  double s = 0;
  if (std::sscanf(log.c_str() + at + key.size(), "%d:%d:%lf", &h, &m, &s) != 3) return std::nullopt;
  if (h < 0 || m < 0 || s < 0) return std::nullopt;
  return h * 3600.0 + m * 60.0 + s;
}

std::optional<double> media_duration(const sys::Sys& s, const std::string& path) {
  if (refusal(path)) return std::nullopt;
  try {
    // With no output named ffmpeg only reads the input's header, prints its summary and
    // exits with an error, which is expected here.
    return parse_duration(s.run(ffmpeg_args(path)).err);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

sys::Expected<Still> video_still(const sys::Sys& s, const std::string& path, int max_long_side) {
  if (auto why = refusal(path)) return sys::Unexpected{*why};
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return sys::Unexpected{"Cannot find the temporary directory: " + ec.message()};
  std::string tmpl = (tmp / "tandrel-still-XXXXXX").string();
  if (!mkdtemp(tmpl.data()))
    return sys::Unexpected{
        sys::errno_message("Cannot create a temporary directory in " + tmp.string(), errno)};
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } remove{tmpl};
  const std::string out = tmpl + "/still.png";
  const std::string side = std::to_string(max_long_side);
  std::vector<std::string> argv = ffmpeg_args(path);
  // The first video stream's first frame, made to fit within a square of the long side
  // (never larger than it is).
  for (const char* a : {"-map", "0:v:0", "-frames:v", "1", "-vf"}) argv.emplace_back(a);
  argv.push_back("scale=w='min(iw," + side + ")':h='min(ih," + side +
                 ")':force_original_aspect_ratio=decrease");
  for (const char* a : {"-f", "image2", "-c:v", "png", "-y"}) argv.emplace_back(a);
  argv.push_back(out);
  sys::ProcResult r;
  try {
    r = s.run(argv);
  } catch (const std::exception& e) {
    return sys::Unexpected{e.what()};
  }
  Still still;
  still.duration = parse_duration(r.err);
  if (r.status != 0) {
    std::string last = r.err;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    if (auto nl = last.rfind('\n'); nl != std::string::npos) last = last.substr(nl + 1);
    return sys::Unexpected{"Cannot take a still from the video: ffmpeg failed (" + last + ")."};
  }
  auto png = sys::read_file(out, MAX_STILL_BYTES);
  if (!png) return sys::Unexpected{"Cannot take a still from the video: " + png.error()};
  still.png = std::move(*png);
  return still;
}

std::string clock_text(double seconds) {
  long total = std::lround(std::max(0.0, seconds));
  char buf[32];
  if (total >= 3600) {
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%ld:%02ld", total / 60, total % 60);
  }
  return buf;
}

}  // namespace media
