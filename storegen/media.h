#pragma once
// Small but real media files for the synthetic store: each opens in an ordinary viewer.
#include <cstdint>
#include <string>

namespace storegen {

// A 16x16 PNG of one colour (0xRRGGBB).
std::string png_bytes(std::uint32_t rgb);

// An Ogg Opus voice note of `seconds` seconds of silence, mono, 48 kHz.
std::string ogg_opus_bytes(int seconds, std::uint32_t serial);

// An MP4 (ISO base media) file holding a movie header of `seconds` seconds and no tracks.
std::string mp4_bytes(int seconds);

// A one-page PDF showing `title` (printable ASCII; anything else is replaced by "?").
std::string pdf_bytes(const std::string& title);

}  // namespace storegen
