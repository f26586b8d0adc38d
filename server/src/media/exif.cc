#include "media/exif.h"

#include <cstddef>
#include <cstdint>

namespace media {
namespace {

constexpr std::string_view EXIF_HEADER{"Exif\0\0", 6};
constexpr std::uint16_t ORIENTATION_TAG = 0x0112;
constexpr std::uint16_t SHORT_TYPE = 3;

struct Tiff {
  std::string_view bytes;
  bool big_endian;

  bool has(std::size_t at, std::size_t n) const {
    return at <= bytes.size() && n <= bytes.size() - at;
  }
  std::uint32_t read(std::size_t at, int n) const {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      auto b = static_cast<unsigned char>(bytes[at + (big_endian ? i : n - 1 - i)]);
      v = (v << 8) | b;
    }
    return v;
  }
};

}  // namespace

int exif_orientation(std::string_view app1) {
  if (app1.substr(0, EXIF_HEADER.size()) != EXIF_HEADER) return 1;
  Tiff t{app1.substr(EXIF_HEADER.size()), false};
  if (!t.has(0, 8)) return 1;
  if (t.bytes.substr(0, 2) == "MM") {
    t.big_endian = true;
  } else if (t.bytes.substr(0, 2) != "II") {
    return 1;
  }
  if (t.read(2, 2) != 42) return 1;
  const std::size_t ifd = t.read(4, 4);
  if (!t.has(ifd, 2)) return 1;
  const std::size_t count = t.read(ifd, 2);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = ifd + 2 + 12 * i;
    if (!t.has(entry, 12)) return 1;
    if (t.read(entry, 2) != ORIENTATION_TAG) continue;
    if (t.read(entry + 2, 2) != SHORT_TYPE) return 1;
    // A SHORT value sits in the first two bytes of the entry's value field.
    const std::uint32_t v = t.read(entry + 8, 2);
    return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
  }
  return 1;
}

}  // namespace media
