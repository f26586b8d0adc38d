#pragma once
// QR codes as PNG images, for the pairing code the phone (or the pairing page) shows.
#include <string>

namespace qr_png {

struct Png {
  std::string bytes;  // the PNG file; empty on failure
  std::string error;  // what failed, when `bytes` is empty
};

// Encodes `text` (8-bit mode, error correction level M) as a black-on-white QR code with
// `scale` pixels per module and the standard quiet zone of four modules.
Png render(const std::string& text, int scale = 8);

}  // namespace qr_png
