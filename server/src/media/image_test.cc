#include "media/image.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "media/exif.h"
#include "sys/files.h"
#include "testing/pictures.h"
#include "testing/temp_dir.h"

namespace {

using test_support::Raster;
using test_support::Rgba;

const Rgba RED{220, 30, 30}, BLUE{30, 30, 220};
const Rgba COLOUR{0x33, 0x66, 0xCC};

Raster solid(int w, int h, Rgba c = COLOUR, int channels = 3) {
  return test_support::raster(w, h, channels, [&](int, int) { return c; });
}

// Left half red, right half blue: where the red half ends up shows how it was turned.
Raster halves(int w, int h) {
  return test_support::raster(w, h, 3, [&](int x, int) { return x < w / 2 ? RED : BLUE; });
}

// A file made by ffmpeg from one of its generated sources.
std::string ffmpeg_made(const std::vector<std::string>& args, const std::string& name) {
  test_support::TempDir dir;
  std::string cmd = "ffmpeg -hide_banner -loglevel error -y";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " '" + dir.file(name) + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + cmd);
  return sys::read_file(dir.file(name)).value();
}

bool near(std::array<double, 3> got, Rgba want, double tolerance = 6) {
  return std::abs(got[0] - want.r) <= tolerance && std::abs(got[1] - want.g) <= tolerance &&
         std::abs(got[2] - want.b) <= tolerance;
}

TEST(ViewImage, EachFormatComesOutUprightScaledAndTheSameColour) {
  const std::string gif =
      ffmpeg_made({"-f", "lavfi", "-i", "color=c=0x3366CC:s=300x200", "-frames:v", "1"}, "a.gif");
  // Two frames (the encoder merges equal ones): the first in the colour looked for.
  const std::string animated = ffmpeg_made(
      {"-f", "lavfi", "-i", "color=c=0x3366CC:s=120x90:r=5:d=0.4", "-f", "lavfi", "-i",
       "color=c=red:s=120x90:r=5:d=0.4", "-filter_complex", "concat=n=2", "-c:v", "libwebp_anim"},
      "a.webp");
  struct Case {
    const char* name;
    std::string bytes;
    media::Format source;
    int source_w, source_h;
    const char* mime;
    int w, h;
    bool animated;
  } cases[] = {
      {"large JPEG", test_support::jpeg_of(solid(4000, 3000)), media::Format::jpeg, 4000, 3000,
       "image/jpeg", 1568, 1176, false},
      {"small JPEG", test_support::jpeg_of(solid(64, 48)), media::Format::jpeg, 64, 48,
       "image/jpeg", 64, 48, false},
      {"opaque PNG", test_support::png_of(solid(2000, 500)), media::Format::png, 2000, 500,
       "image/jpeg", 1568, 392, false},
      {"transparent PNG", test_support::png_of(solid(100, 80, {0x33, 0x66, 0xCC, 128}, 4)),
       media::Format::png, 100, 80, "image/png", 100, 80, false},
      {"still WebP", test_support::webp_of(solid(1000, 2000)), media::Format::webp, 1000, 2000,
       "image/jpeg", 784, 1568, false},
      {"GIF", gif, media::Format::gif, 300, 200, "image/jpeg", 300, 200, false},
      {"animated WebP", animated, media::Format::webp, 120, 90, "image/jpeg", 120, 90, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pic = media::view_image(c.bytes);
    ASSERT_TRUE(pic) << pic.error();
    EXPECT_EQ(pic->source, c.source);
    EXPECT_EQ(pic->source_width, c.source_w);
    EXPECT_EQ(pic->source_height, c.source_h);
    EXPECT_EQ(pic->mime_type, c.mime);
    EXPECT_EQ(pic->animated, c.animated);
    Raster out = test_support::decode(pic->bytes);
    EXPECT_EQ(out.width, c.w);
    EXPECT_EQ(out.height, c.h);
    EXPECT_EQ(pic->width, c.w);
    EXPECT_EQ(pic->height, c.h);
    EXPECT_TRUE(near(test_support::mean_rgb(out), COLOUR));
    EXPECT_LE(pic->bytes.size(), media::MAX_ENCODED_BYTES);
  }
}

TEST(ViewImage, ExifOrientationIsApplied) {
  // 80 x 40, red on the left: each orientation puts the red half somewhere else.
  struct Case {
    int orientation;
    int w, h;
    Rgba top_left, bottom_right;
  } cases[] = {
      {1, 80, 40, RED, BLUE}, {2, 80, 40, BLUE, RED}, {3, 80, 40, BLUE, RED},
      {6, 40, 80, RED, BLUE}, {8, 40, 80, BLUE, RED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    auto pic = media::view_image(test_support::jpeg_of(halves(80, 40), 95, c.orientation));
    ASSERT_TRUE(pic) << pic.error();
    Raster out = test_support::decode(pic->bytes);
    ASSERT_EQ(out.width, c.w);
    ASSERT_EQ(out.height, c.h);
    EXPECT_TRUE(near({double(out.at(2, 2).r), double(out.at(2, 2).g), double(out.at(2, 2).b)},
                     c.top_left, 30));
    Rgba br = out.at(out.width - 3, out.height - 3);
    EXPECT_TRUE(near({double(br.r), double(br.g), double(br.b)}, c.bottom_right, 30));
  }
}

TEST(ViewImage, StickersArePngWithinTheirSide) {
  auto pic = media::view_image(
      test_support::webp_of(solid(1024, 1024, {10, 200, 10, 0}, 4)),
      {.max_long_side = media::MAX_STICKER_SIDE, .encoding = media::Encoding::png});
  ASSERT_TRUE(pic) << pic.error();
  EXPECT_EQ(pic->mime_type, "image/png");
  Raster out = test_support::decode(pic->bytes);
  EXPECT_EQ(out.width, 512);
  EXPECT_EQ(out.height, 512);
  EXPECT_EQ(out.at(10, 10).a, 0) << "transparency survives";
}

TEST(ViewImage, APictureThatCompressesBadlyStillFitsTheEncodedLimit) {
  for (int channels : {3, 4}) {
    SCOPED_TRACE(channels);
    Raster n = test_support::noise(1600, 1200, channels, 7);
    auto pic =
        media::view_image(channels == 3 ? test_support::jpeg_of(n, 100) : test_support::png_of(n));
    ASSERT_TRUE(pic) << pic.error();
    EXPECT_LE(pic->bytes.size(), media::MAX_ENCODED_BYTES);
    // Transparent noise is PNG, which only shrinking makes smaller.
    if (channels == 4) {
      EXPECT_LT(pic->width, 1568) << "made smaller to fit";
    }
    EXPECT_EQ(test_support::decode(pic->bytes).width, pic->width);
  }
}

// A JPEG whose frame header declares other dimensions than it holds.
std::string with_declared_size(std::string jpeg, int w, int h) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF &&
        static_cast<unsigned char>(jpeg[i + 1]) == 0xC0) {
      jpeg[i + 5] = static_cast<char>(h >> 8), jpeg[i + 6] = static_cast<char>(h & 0xFF);
      jpeg[i + 7] = static_cast<char>(w >> 8), jpeg[i + 8] = static_cast<char>(w & 0xFF);
      return jpeg;
    }
  }
  throw std::runtime_error("no frame header");
}

TEST(ViewImage, HostileAndBrokenFilesAreRefusedWithAReason) {
  const std::string jpeg = test_support::jpeg_of(test_support::noise(256, 256, 3, 1));
  const std::string png = test_support::png_of(test_support::noise(256, 256, 3, 2));
  const std::string webp = test_support::webp_of(test_support::noise(256, 256, 3, 3));
  const std::string gif =
      ffmpeg_made({"-f", "lavfi", "-i", "testsrc=s=256x256", "-frames:v", "1"}, "t.gif");
  std::string heic(
      "\0\0\0\x18"
      "ftypheic\0\0\0\0mif1heic",
      24);
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
    media::ViewOptions options = {};
  } cases[] = {
      {"PNG bomb", test_support::png_bomb(20000),
       "declares 20000 x 20000 pixels (400.0 megapixels), more than the 120.0 megapixels"},
      {"JPEG declaring 60000 x 60000", with_declared_size(jpeg, 60000, 60000),
       "declares 60000 x 60000 pixels"},
      {"PNG beyond the decode memory",
       png,
       "would take more than the 100000 bytes allowed",
       {.max_decode_bytes = 100000}},
      {"progressive JPEG beyond the decode memory",
       test_support::jpeg_of(test_support::noise(512, 512, 3, 4), 90, 0, true),
       "would take more than the 100000 bytes allowed",
       {.max_decode_bytes = 100000}},
      {"truncated JPEG", jpeg.substr(0, jpeg.size() / 2), "The JPEG file is corrupt or truncated"},
      {"truncated PNG", png.substr(0, png.size() / 2), "The PNG file is corrupt or truncated"},
      {"truncated WebP", webp.substr(0, webp.size() / 2), "The WebP file is corrupt or truncated"},
      {"truncated GIF", gif.substr(0, gif.size() / 2), "The GIF file is corrupt or truncated"},
      {"JPEG header alone", jpeg.substr(0, 4), "The JPEG file is corrupt or truncated"},
      {"HEIC", heic, "Cannot show this format (HEIC) as an image."},
      {"text", "hello", "Cannot show this format (unknown) as an image."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pic = media::view_image(c.bytes, c.options);
    ASSERT_FALSE(pic);
    EXPECT_NE(pic.error().find(c.message), std::string::npos) << pic.error();
  }
}

TEST(ExifOrientation, ReadsBothByteOrdersAndIgnoresWhatIsMalformed) {
  std::string le = test_support::exif_app1(6), be = test_support::exif_app1(8, true);
  std::string wrong_type = le;
  wrong_type[6 + 8 + 2 + 2] = 4;  // LONG instead of SHORT
  struct Case {
    const char* name;
    std::string app1;
    int want;
  } cases[] = {
      {"little-endian", le, 6},
      {"big-endian", be, 8},
      {"cut inside the entry", le.substr(0, 20), 1},
      {"not Exif", "XMP\0" + le.substr(4), 1},
      {"out-of-range value", test_support::exif_app1(9), 1},
      {"wrong type", wrong_type, 1},
      {"empty", "", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(media::exif_orientation(c.app1), c.want) << c.name;
}

}  // namespace
