#include "audio/opus.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <vector>

#include "audio/inputs.h"

namespace audio {
namespace fs = std::filesystem;

namespace {

Conversion fail(std::string error) { return sys::Unexpected{std::move(error)}; }

}  // namespace

std::string ogg_path_for(const std::string& input_file) {
  size_t name_start = input_file.rfind('/');
  name_start = name_start == std::string::npos ? 0 : name_start + 1;
  size_t stem_start = input_file.find_first_not_of('.', name_start);
  size_t dot = input_file.rfind('.');
  if (stem_start == std::string::npos || dot == std::string::npos || dot < stem_start) {
    return input_file + ".ogg";
  }
  return input_file.substr(0, dot) + ".ogg";
}

Conversion convert_to_opus_ogg(const sys::Sys& s, const sys::RegularFile& input,
                               const std::optional<std::string>& output_file,
                               const std::string& bitrate, int sample_rate) {
  const std::string& input_file = input.path;
  std::error_code ec;
  // The argument list stays as it is; what ffmpeg would read besides this file is refused
  // before it runs.
  if (std::optional<std::string> why = other_inputs_reason(input_file))
    return fail("Refusing to convert " + input_file + ": " + *why + ".");
  std::string output = output_file.value_or(ogg_path_for(input_file));

  fs::path dir = fs::path(output).parent_path();
  if (!dir.empty() && !fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return fail("Cannot create directory " + dir.string() + ": " + ec.message());
  }

  // Tuned for speech: the VoIP mode favours intelligibility, 60 ms frames cut the per-frame
  // overhead, and the highest compression effort costs little on short clips.
  std::vector<std::string> argv = {"ffmpeg",
                                   "-i",
                                   input_file,
                                   "-c:a",
                                   "libopus",
                                   "-b:a",
                                   bitrate,
                                   "-ar",
                                   std::to_string(sample_rate),
                                   "-application",
                                   "voip",
                                   "-vbr",
                                   "on",
                                   "-compression_level",
                                   "10",
                                   "-frame_duration",
                                   "60",
                                   "-y",
                                   output};
  sys::ProcResult r;
  try {
    r = s.run(argv);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (r.status != 0)
    return fail("Failed to convert audio. You likely need to install ffmpeg " + r.err);
  return output;
}

Conversion convert_to_opus_ogg_temp(const sys::Sys& s, const sys::RegularFile& input,
                                    const std::string& bitrate, int sample_rate) {
  std::error_code ec;
  fs::path tmp_dir = fs::temp_directory_path(ec);
  if (ec) return fail("Cannot find the temporary directory: " + ec.message());
  std::string tmpl = (tmp_dir / "tandrel-voice-XXXXXX.ogg").string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkstemps(name.data(), 4);
  if (fd < 0) {
    return fail("Cannot create a temporary file in " + tmp_dir.string() + ": " +
                std::strerror(errno));
  }
  close(fd);
  std::string path(name.data());

  Conversion c = convert_to_opus_ogg(s, input, path, bitrate, sample_rate);
  if (!c) fs::remove(path, ec);
  return c;
}

}  // namespace audio
