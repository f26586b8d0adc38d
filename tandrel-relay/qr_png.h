#pragma once
// QR codes as PNG images, for the pairing code the phone (or the pairing page) shows.
#include <string>

#include "sys/expected.h"

namespace qr_png {

// Encodes `text` (8-bit mode, error correction level M) as a black-on-white QR code with
// `scale` pixels per module and the standard quiet zone of four modules: the PNG file's
// bytes, or what failed.
sys::Expected<std::string> render(const std::string& text, int scale = 8);

}  // namespace qr_png
