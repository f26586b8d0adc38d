#pragma once
// What ffmpeg tells of a video or an audio file: its duration and a still from its start.
// Only the named file is read: inputs that would make ffmpeg open others are refused first.
#include <optional>
#include <string>

#include "sys/expected.h"
#include "sys/sys.h"

namespace media {

// The duration in ffmpeg's summary of its input ("Duration: 00:01:02.50"), in seconds;
// nothing when the text holds none (or "N/A").
std::optional<double> parse_duration(const std::string& ffmpeg_log);

// The duration of the media file at `path`, as ffmpeg reads it from the file; nothing when
// ffmpeg cannot tell or cannot run.
std::optional<double> media_duration(const sys::Sys& s, const std::string& path);

struct Still {
  std::string png;                 // the first picture, at most `max_long_side` on its long side
  std::optional<double> duration;  // seconds
};

// The first video frame of the file at `path`, turned as its rotation says and scaled to fit
// `max_long_side`, through a temporary file that is removed again. Fails with a sentence when
// the file would make ffmpeg read other inputs, has no video, or ffmpeg fails.
sys::Expected<Still> video_still(const sys::Sys& s, const std::string& path, int max_long_side);

// "1:02" or "0:07" for seconds (rounded to whole seconds), "1:02:03" past an hour.
std::string clock_text(double seconds);

}  // namespace media
