#include "testing/pictures.h"

// jpeglib.h needs stdio.h before it.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <stb_image.h>
#include <webp/encode.h>

#include <csetjmp>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace test_support {

Rgba Raster::at(int x, int y) const {
  const unsigned char* p = &data[(static_cast<std::size_t>(y) * width + x) * channels];
  return {p[0], p[1], p[2], channels == 4 ? p[3] : static_cast<unsigned char>(255)};
}

Raster raster(int w, int h, int channels, const std::function<Rgba(int, int)>& colour) {
  Raster r{w, h, channels, std::vector<unsigned char>(static_cast<std::size_t>(w) * h * channels)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgba c = colour(x, y);
      unsigned char* p = &r.data[(static_cast<std::size_t>(y) * w + x) * channels];
      p[0] = c.r, p[1] = c.g, p[2] = c.b;
      if (channels == 4) p[3] = c.a;
    }
  }
  return r;
}

Raster noise(int w, int h, int channels, unsigned seed) {
  std::mt19937 gen(seed);
  Raster r{w, h, channels, std::vector<unsigned char>(static_cast<std::size_t>(w) * h * channels)};
  for (auto& v : r.data) v = static_cast<unsigned char>(gen());
  if (channels == 4) {
    for (std::size_t i = 3; i < r.data.size(); i += 4) r.data[i] |= 0x80;
  }
  return r;
}

std::string exif_app1(int orientation, bool big_endian) {
  std::string s("Exif\0\0", 6);
  auto u16 = [&](unsigned v) {
    if (big_endian)
      s += static_cast<char>(v >> 8), s += static_cast<char>(v & 0xFF);
    else
      s += static_cast<char>(v & 0xFF), s += static_cast<char>(v >> 8);
  };
  auto u32 = [&](unsigned v) {
    if (big_endian)
      u16(v >> 16), u16(v & 0xFFFF);
    else
      u16(v & 0xFFFF), u16(v >> 16);
  };
  s += big_endian ? "MM" : "II";
  u16(42);
  u32(8);
  u16(1);  // one entry
  u16(0x0112);
  u16(3);
  u32(1);
  u16(static_cast<unsigned>(orientation));
  u16(0);
  u32(0);  // no next IFD
  return s;
}

namespace {

struct JpegFailure {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void fail_jpeg(j_common_ptr c) {
  std::longjmp(reinterpret_cast<JpegFailure*>(c->err)->jump, 1);
}

struct JpegWrite {
  jpeg_compress_struct c{};
  JpegFailure err{};
  unsigned char* buf = nullptr;
  unsigned long size = 0;
};

bool write_jpeg(JpegWrite& w, const Raster& r, int quality, const std::string& app1,
                bool progressive) {
  w.c.err = jpeg_std_error(&w.err.mgr);
  w.err.mgr.error_exit = fail_jpeg;
  if (setjmp(w.err.jump)) {
    jpeg_destroy_compress(&w.c);
    return false;
  }
  jpeg_create_compress(&w.c);
  jpeg_mem_dest(&w.c, &w.buf, &w.size);
  w.c.image_width = r.width;
  w.c.image_height = r.height;
  w.c.input_components = 3;
  w.c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&w.c);
  jpeg_set_quality(&w.c, quality, TRUE);
  if (progressive) jpeg_simple_progression(&w.c);
  jpeg_start_compress(&w.c, TRUE);
  if (!app1.empty()) {
    jpeg_write_marker(&w.c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(app1.data()),
                      app1.size());
  }
  while (w.c.next_scanline < w.c.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(
        &r.data[static_cast<std::size_t>(w.c.next_scanline) * r.width * 3]);
    jpeg_write_scanlines(&w.c, &row, 1);
  }
  jpeg_finish_compress(&w.c);
  jpeg_destroy_compress(&w.c);
  return true;
}

}  // namespace

std::string jpeg_of(const Raster& r, int quality, int orientation, bool progressive) {
  if (r.channels != 3) throw std::invalid_argument("JPEG takes RGB");
  JpegWrite w;
  bool ok = write_jpeg(w, r, quality, orientation ? exif_app1(orientation) : "", progressive);
  std::string out = ok ? std::string(reinterpret_cast<char*>(w.buf), w.size) : "";
  std::free(w.buf);
  if (!ok) throw std::runtime_error("cannot encode the test JPEG");
  return out;
}

std::string png_of(const Raster& r) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = r.width;
  img.height = r.height;
  img.format = r.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&img, nullptr, &size, 0, r.data.data(), 0, nullptr);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, r.data.data(), 0, nullptr)) {
    throw std::runtime_error("cannot encode the test PNG");
  }
  out.resize(size);
  return out;
}

std::string webp_of(const Raster& r) {
  uint8_t* out = nullptr;
  size_t n = r.channels == 4
                 ? WebPEncodeLosslessRGBA(r.data.data(), r.width, r.height, r.width * 4, &out)
                 : WebPEncodeRGB(r.data.data(), r.width, r.height, r.width * 3, 90, &out);
  std::string s(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  if (n == 0) throw std::runtime_error("cannot encode the test WebP");
  return s;
}

namespace {

void append_png(png_structp p, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
}

bool write_bomb(png_structp p, png_infop info, int side, std::vector<unsigned char>& row) {
  if (setjmp(png_jmpbuf(p))) return false;
  png_set_IHDR(p, info, side, side, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(p, 9);
  png_write_info(p, info);
  for (int y = 0; y < side; ++y) png_write_row(p, row.data());
  png_write_end(p, info);
  return true;
}

}  // namespace

std::string png_bomb(int side) {
  std::string out;
  std::vector<unsigned char> row((side + 7) / 8, 0);
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  png_set_write_fn(p, &out, append_png, nullptr);
  bool ok = write_bomb(p, info, side, row);
  png_destroy_write_struct(&p, &info);
  if (!ok) throw std::runtime_error("cannot write the test PNG");
  return out;
}

Raster decode(const std::string& bytes) {
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                            static_cast<int>(bytes.size()), &w, &h, &n, 4);
  if (!px) return {};
  Raster r{w, h, 4, std::vector<unsigned char>(px, px + static_cast<std::size_t>(w) * h * 4)};
  stbi_image_free(px);
  return r;
}

std::array<double, 3> mean_rgb(const Raster& r) {
  std::array<double, 3> sum{};
  const std::size_t n = static_cast<std::size_t>(r.width) * r.height;
  for (std::size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) sum[c] += r.data[i * r.channels + c];
  }
  for (auto& s : sum) s /= static_cast<double>(n);
  return sum;
}

}  // namespace test_support
