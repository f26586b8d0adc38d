#pragma once
// Pictures made for tests with the codecs themselves, and an independent decoder (stb_image)
// to look at what the code under test produced.
#include <array>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

struct Rgba {
  unsigned char r = 0, g = 0, b = 0, a = 255;
};

// Pixels of `w` x `h`, `channels` 3 (RGB) or 4 (RGBA), rows without padding.
struct Raster {
  int width = 0;
  int height = 0;
  int channels = 3;
  std::vector<unsigned char> data;
  Rgba at(int x, int y) const;
};

Raster raster(int w, int h, int channels, const std::function<Rgba(int x, int y)>& colour);
// Every pixel different from its neighbours: a picture that compresses badly.
Raster noise(int w, int h, int channels, unsigned seed);

// `orientation` 0 writes no Exif segment; 1 to 8 writes one with that orientation.
std::string jpeg_of(const Raster& r, int quality = 90, int orientation = 0,
                    bool progressive = false);
std::string png_of(const Raster& r);
std::string webp_of(const Raster& r);
// The Exif APP1 payload ("Exif\0\0", TIFF header, one IFD) holding `orientation`.
std::string exif_app1(int orientation, bool big_endian = false);
// A valid PNG of `side` x `side` 1-bit grey pixels, all black: a few kilobytes that decode to
// side * side pixels. Made row by row, so its making stays small too.
std::string png_bomb(int side);

// The picture as stb_image decodes it (JPEG, PNG, GIF), always RGBA; width 0 when it cannot.
Raster decode(const std::string& bytes);
std::array<double, 3> mean_rgb(const Raster& r);

}  // namespace test_support
