#pragma once
// Inputs that ffmpeg would not read as one media file: playlists, concatenation scripts,
// session descriptions and names that open more than the named file. Converting such an
// input would send the user's other local media (or a network stream) as the voice note.
#include <optional>
#include <string>

namespace audio {

// How much of a file, after its ID3v2 tags, ffmpeg's format probe may look at (its default
// probe size). Every signature below is searched in at most this much.
inline constexpr std::size_t PROBE_BYTES = 5000000;

// ID3v2 tags skipped before the probe window, as ffmpeg skips each consecutive tag before
// handing the rest to the demuxer; more than this many is refused as suspicious.
inline constexpr int MAX_ID3_TAGS = 16;

// Why ffmpeg would read other inputs than `path`, or nothing when it reads only this file.
// A file that cannot be read gives nothing: ffmpeg then fails on it with its own message.
std::optional<std::string> other_inputs_reason(const std::string& path);

}  // namespace audio
