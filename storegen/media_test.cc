#include "storegen/media.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sys/sys.h"
#include "testing/temp_dir.h"

namespace storegen {
namespace {

namespace fs = std::filesystem;

std::uint32_t be32(const std::string& s, size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

TEST(MediaTest, PngChunksAreWellFormed) {
  const std::string png = png_bytes(0x3366CC);
  ASSERT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
  std::vector<std::string> types;
  for (size_t at = 8; at < png.size();) {
    const std::uint32_t len = be32(png, at);
    types.push_back(png.substr(at + 4, 4));
    at += 12 + len;
    ASSERT_LE(at, png.size());
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  EXPECT_EQ(be32(png, 16), 16u);  // width
}

TEST(MediaTest, OggOpusHasHeadTagsAndEndOfStream) {
  const std::string ogg = ogg_opus_bytes(2, 42);
  EXPECT_TRUE(ogg.starts_with("OggS"));
  EXPECT_NE(ogg.find("OpusHead"), std::string::npos);
  EXPECT_NE(ogg.find("OpusTags"), std::string::npos);
  // The last page carries the end-of-stream flag.
  const size_t last = ogg.rfind("OggS");
  EXPECT_EQ(ogg[last + 5] & 0x04, 0x04);
}

TEST(MediaTest, PdfHasItsCrossReference) {
  const std::string pdf = pdf_bytes("Invoice (2024) \\ \xC3\xA9");
  EXPECT_TRUE(pdf.starts_with("%PDF-1.4\n"));
  EXPECT_TRUE(pdf.ends_with("%%EOF\n"));
  EXPECT_NE(pdf.find("(Invoice \\(2024\\) \\\\ ?"
                     "?)"),
            std::string::npos);
  const size_t startxref = pdf.rfind("startxref\n");
  const size_t xref_at = std::stoul(pdf.substr(startxref + 10));
  EXPECT_EQ(pdf.substr(xref_at, 4), "xref");
  // Each object's entry points at the object.
  const size_t first_entry = pdf.find("0000000000 65535 f \n", xref_at) + 20;
  for (int obj = 1; obj <= 5; ++obj) {
    const size_t offset = std::stoul(pdf.substr(first_entry + 20 * (obj - 1), 10));
    EXPECT_EQ(pdf.substr(offset, std::to_string(obj).size() + 6), std::to_string(obj) + " 0 obj");
  }
}

TEST(MediaTest, Mp4StartsWithFileTypeAndMovieBoxes) {
  const std::string mp4 = mp4_bytes(5);
  EXPECT_EQ(mp4.substr(4, 4), "ftyp");
  const std::uint32_t ftyp = be32(mp4, 0);
  EXPECT_EQ(mp4.substr(ftyp + 4, 4), "moov");
  EXPECT_EQ(ftyp + be32(mp4, ftyp), mp4.size());
}

// With ffmpeg on the machine, the image and the voice note must decode without complaint.
TEST(MediaTest, FfmpegDecodesImageAndVoiceNote) {
  if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "no ffmpeg";
  const test_support::TempDir tmp;
  const fs::path& dir = tmp.path();
  const std::pair<const char*, std::string> files[] = {{"a.png", png_bytes(0xFF8800)},
                                                       {"a.opus", ogg_opus_bytes(1, 7)}};
  for (const auto& [name, bytes] : files) {
    const fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << bytes;
    sys::ProcResult r =
        sys::real().run({"ffmpeg", "-v", "error", "-i", p.string(), "-f", "null", "-"});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(r.err, "") << name;
  }
}

}  // namespace
}  // namespace storegen
