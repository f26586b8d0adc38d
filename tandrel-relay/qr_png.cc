#include "tandrel-relay/qr_png.h"

#include <png.h>
#include <qrencode.h>

#include <csetjmp>
#include <memory>
#include <vector>

namespace qr_png {
namespace {

constexpr int QUIET_ZONE = 4;

void append_to_string(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), size);
}

void flush_nothing(png_structp) {}

// One row of 1-bit pixels, most significant bit first; set bits are white.
using Row = std::vector<png_byte>;

std::vector<Row> raster(const QRcode& qr, int scale) {
  const int modules = qr.width + 2 * QUIET_ZONE;
  const int pixels = modules * scale;
  const size_t row_bytes = static_cast<size_t>((pixels + 7) / 8);
  std::vector<Row> rows;
  rows.reserve(static_cast<size_t>(pixels));
  for (int my = 0; my < modules; ++my) {
    Row row(row_bytes, 0xff);
    const int qy = my - QUIET_ZONE;
    for (int mx = 0; mx < modules; ++mx) {
      const int qx = mx - QUIET_ZONE;
      const bool inside = qx >= 0 && qy >= 0 && qx < qr.width && qy < qr.width;
      // libqrencode sets bit 0 for a dark module.
      if (!inside || !(qr.data[qy * qr.width + qx] & 1)) continue;
      for (int s = 0; s < scale; ++s) {
        const int px = mx * scale + s;
        row[static_cast<size_t>(px / 8)] &= static_cast<png_byte>(~(0x80 >> (px % 8)));
      }
    }
    for (int s = 0; s < scale; ++s) rows.push_back(row);
  }
  return rows;
}

std::string encode_png(std::vector<Row>& rows, int pixels, std::string& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return "cannot create PNG writer";
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return "cannot create PNG info";
  }
  std::vector<png_bytep> pointers;
  for (auto& r : rows) pointers.push_back(r.data());
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return "PNG encoding failed";
  }
  png_set_write_fn(png, &out, append_to_string, flush_nothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(pixels), static_cast<png_uint_32>(pixels), 1,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, pointers.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return "";
}

}  // namespace

sys::Expected<std::string> render(const std::string& text, int scale) {
  if (scale < 1) return sys::Unexpected{"scale must be at least 1"};
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
      QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!qr) return sys::Unexpected{"cannot encode the QR code (text too long?)"};
  auto rows = raster(*qr, scale);
  const int pixels = (qr->width + 2 * QUIET_ZONE) * scale;
  std::string bytes;
  if (std::string error = encode_png(rows, pixels, bytes); !error.empty()) {
    return sys::Unexpected{error};
  }
  return bytes;
}

}  // namespace qr_png
