#pragma once
// Turning a received picture (JPEG, PNG, WebP, GIF) into one a model can be shown: decoded
// within fixed bounds, turned upright, scaled down and encoded small. Every failure is a
// value whose text can go to the user as it is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sys/expected.h"

namespace media {

// The most pixels an image may declare (width times height, read from its header before
// anything is decoded). 120 megapixels is above the full-resolution files of 108-megapixel
// phone cameras; a file that declares more is refused unread, as decompression bombs do
// (a few kilobytes of PNG or GIF can declare gigapixels).
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 120'000'000;

// The most memory a decoder may hold for one image. JPEG and still WebP are decoded already
// scaled down, so they stay far below it; PNG, GIF and animated WebP frames are decoded whole
// at 4 bytes a pixel, which caps them at about 33 megapixels; progressive JPEG keeps all its
// coefficients (about 3 bytes a pixel) and is capped by libjpeg's memory manager at this too.
inline constexpr std::size_t MAX_DECODE_BYTES = 128 * 1024 * 1024;

// What a model is shown: Claude's image input is most useful up to 1,568 pixels on the long
// side (larger images are scaled down by the host anyway, at the cost of the upload).
inline constexpr int MAX_LONG_SIDE = 1568;
// Stickers are 512 by 512 as WhatsApp makes them.
inline constexpr int MAX_STICKER_SIDE = 512;
// Hosts cut tool results at about 1 MiB; an image stays below that encoded, so it still fits
// once in Base64 beside its text.
inline constexpr std::size_t MAX_ENCODED_BYTES = 1024 * 1024;

// The formats a picture's first bytes show.
enum class Format { unknown, jpeg, png, gif, webp, heic };

Format sniff(std::string_view bytes);
// "JPEG", "PNG", "GIF", "WebP", "HEIC", or "unknown".
const char* format_name(Format f);

// How the result is encoded.
enum class Encoding {
  jpeg_unless_transparent,  // JPEG, or PNG where a pixel is not opaque (photos)
  png,                      // always PNG (stickers)
};

struct ViewOptions {
  int max_long_side = MAX_LONG_SIDE;
  std::size_t max_encoded_bytes = MAX_ENCODED_BYTES;
  Encoding encoding = Encoding::jpeg_unless_transparent;
  std::uint64_t max_pixels = MAX_IMAGE_PIXELS;
  std::size_t max_decode_bytes = MAX_DECODE_BYTES;
};

struct Picture {
  Format source = Format::unknown;
  int source_width = 0;  // as the file declares, before its orientation is applied
  int source_height = 0;
  bool animated = false;  // only the first frame was decoded
  std::string mime_type;  // "image/jpeg" or "image/png"
  std::string bytes;      // the encoded result
  int width = 0;          // of the result, upright
  int height = 0;
};

// Decodes `bytes` (the first frame of an animation), applies a JPEG's EXIF orientation,
// scales it to fit `max_long_side` (never up) and encodes it within `max_encoded_bytes`,
// lowering the JPEG quality and then the size as needed. Fails with a sentence for: a format
// not decoded here (HEIC among them), declared dimensions above `max_pixels`, a decode that
// would need more than `max_decode_bytes`, and a corrupt or truncated file.
sys::Expected<Picture> view_image(std::string_view bytes, const ViewOptions& options = {});

}  // namespace media
