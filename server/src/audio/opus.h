#pragma once
// Converting audio files to Opus in an Ogg container, the form WhatsApp plays as a voice
// note, by running ffmpeg with settings tuned for speech.
#include <optional>
#include <string>

#include "sys/expected.h"
#include "sys/files.h"
#include "sys/sys.h"

namespace audio {

inline constexpr char DEFAULT_BITRATE[] = "32k";
inline constexpr int DEFAULT_SAMPLE_RATE = 24000;

// The output path on success; otherwise the reason.
using Conversion = sys::Expected<std::string>;

// `input_file` with the extension of its last component replaced by ".ogg" (leading dots of
// the name are not an extension; a name without one gets ".ogg" appended).
std::string ogg_path_for(const std::string& input_file);

// Runs ffmpeg (from the search path, standard input the null device) from `input` (a file
// the caller found with sys::regular_file) into `output_file`, by default
// ogg_path_for(input.path), creating the output's missing directories. Fails with
// "Refusing to convert ..." before running anything when ffmpeg would read more than the
// file, with ffmpeg's own error text when it fails, or with the start-up error when it
// cannot run.
Conversion convert_to_opus_ogg(const sys::Sys& s, const sys::RegularFile& input,
                               const std::optional<std::string>& output_file = std::nullopt,
                               const std::string& bitrate = DEFAULT_BITRATE,
                               int sample_rate = DEFAULT_SAMPLE_RATE);

// Converts into a new temporary file ending in ".ogg" in the system's temporary directory.
// The file is the caller's on success; on failure it has been removed.
Conversion convert_to_opus_ogg_temp(const sys::Sys& s, const sys::RegularFile& input,
                                    const std::string& bitrate = DEFAULT_BITRATE,
                                    int sample_rate = DEFAULT_SAMPLE_RATE);

}  // namespace audio
