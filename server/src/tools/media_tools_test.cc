/*
 * Tests the media view and the store check on real files written to a temporary directory. These
 * are pictures encoded by the test helpers, a video and a voice note made with ffmpeg, and a HEIC
 * header and a PDF written as bytes. The first test runs view_media_file over a table of cases and
 * checks that the expected lines appear in the text block and that any second block has the right
 * kind and MIME type. The others check that a truncated JPEG throws an error naming the file, and
 * that file_in_store accepts only regular files whose resolved path lies inside the store.
 */
#include "tools/media_tools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "testing/pictures.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using mcp::Block;

void write(const std::string& path, const std::string& bytes) {
  // Files are written with mode 0600. A failed write is a fatal failure of this helper only, so
  // the calling test keeps running.
  ASSERT_TRUE(sys::write_file_replacing(path, bytes, 0600));
}

void ffmpeg(const std::string& args, const std::string& out) {
  // Needs ffmpeg on the PATH; -y overwrites any earlier output, and the output path is
  // single-quoted for the shell.
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -y " + args + " '" + out + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// value() throws if the path is not a regular file, which fails the test.
sys::RegularFile found(const std::string& path) { return sys::regular_file(path).value(); }

std::string text_of(const mcp::Blocks& b) { return b.blocks.at(0).data; }

TEST(ViewMediaFile, EachKindOfMediaGetsItsForm) {
  test_support::TempDir dir;
  const auto colour = [](int, int) { return test_support::Rgba{0x33, 0x66, 0xCC, 255}; };
  write(dir.file("photo.png"), test_support::png_of(test_support::raster(200, 100, 3, colour)));
  // The file has no extension and is stored as a document, so it must be recognised by its bytes.
  // Its case expects 3000 x 1000 to be shown as 1568 x 523 under the default options.
  write(dir.file("scan"), test_support::jpeg_of(test_support::raster(3000, 1000, 3, colour)));
  write(dir.file("sticker.webp"),
        test_support::webp_of(test_support::raster(600, 600, 4, [](int x, int) {
          // The left half is transparent and the right half opaque, so the sticker has real alpha;
          // its case expects 600 x 600 to be shown as a 512 x 512 PNG.
          return test_support::Rgba{9, 9, 9, static_cast<unsigned char>(x < 300 ? 0 : 255)};
        })));
  // The length is passed explicitly because the bytes hold NULs. Despite the .jpg name, its case
  // expects the file to be reported as HEIC.
  write(dir.file("heic.jpg"), std::string("\0\0\0\x18"
                                          "ftypheic\0\0\0\0mif1heic",
                                          24));
  // These are 27 bytes, as the Size line in its case expects.
  write(dir.file("notes.pdf"), "%PDF-1.4\n% a tiny document\n");
  ffmpeg("-f lavfi -i testsrc=s=320x240:d=2 -pix_fmt yuv420p", dir.file("clip.mp4"));
  ffmpeg("-f lavfi -i sine=d=3 -c:a libopus -b:a 24k", dir.file("voice.ogg"));
  // The same voice note padded past the audio limit: still Ogg by its first bytes.
  std::string voice = sys::read_file(dir.file("voice.ogg")).value();
  // Appending MAX_AUDIO_BYTES zero bytes makes the file exceed the limit whatever the voice note's
  // own size.
  write(dir.file("long.ogg"), voice + std::string(tools::MAX_AUDIO_BYTES, '\0'));

  struct Case {
    const char* file;
    store::MediaMessage message;
    std::vector<std::string> lines;
    // The second block's kind and MIME type; none for an answer in text only.
    std::optional<std::pair<Block::Kind, std::string>> attached;
    // This is passed as the audio flag; false stands for a client without audio content.
    bool client_has_audio = true;
  } cases[] = {
      {"photo.png",
       {"image", "photo.png", "Sunday at the lake"},
       {"Type: image\n", "Size: ", "Format: PNG, 200 x 100 pixels\n",
        "Shown: JPEG, 200 x 100 pixels\n", "Caption: Sunday at the lake\n",
        "Path: " + dir.file("photo.png") + "\n"},
       std::pair{Block::Kind::image, "image/jpeg"}},
      {"scan",
       {"document", "scan.jpg", std::nullopt},
       {"Type: image document\n", "Format: JPEG, 3000 x 1000 pixels\n",
        "Shown: JPEG, 1568 x 523 pixels\n"},
       std::pair{Block::Kind::image, "image/jpeg"}},
      {"sticker.webp",
       {"sticker", std::nullopt, std::nullopt},
       {"Type: sticker\n", "Format: WebP, 600 x 600 pixels\n", "Shown: PNG, 512 x 512 pixels\n"},
       std::pair{Block::Kind::image, "image/png"}},
      {"clip.mp4",
       {"video", "clip.mp4", "look"},
       {"Type: video\n", "Duration: 0:02 (2.0 s)\n",
        "Shown: a still from its start, JPEG, 320 x 240 pixels\n", "Caption: look\n"},
       std::pair{Block::Kind::image, "image/jpeg"}},
      {"voice.ogg",
       {"audio", std::nullopt, std::nullopt},
       {"Type: audio\n", "Duration: 0:03 (3.0 s)\n",
        "Audio: attached as audio/ogg, the file as received\n"},
       std::pair{Block::Kind::audio, "audio/ogg"}},
      {"long.ogg",
       {"audio", std::nullopt, std::nullopt},
       {"Type: audio\n",
        "Audio: not attached, the file is larger than the 786432 bytes sent as audio\n"},
       std::nullopt},
      {"voice.ogg",
       {"audio", std::nullopt, std::nullopt},
       {"Type: audio\n", "Duration: 0:03 (3.0 s)\n",
        "Audio: not attached, this client's protocol revision has no audio content\n"},
       std::nullopt,
       false},
      {"heic.jpg",
       {"image", "IMG_1.HEIC", std::nullopt},
       {"Type: image\n", "Shown: cannot show this format (HEIC) as an image\n"},
       std::nullopt},
      {"notes.pdf",
       {"document", "notes.pdf", "the plan"},
       {"Type: document\n", "Size: 27 bytes\n", "File name: notes.pdf\n", "Caption: the plan\n"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    mcp::Result r =
        tools::view_media_file(sys::real(), found(dir.file(c.file)), c.message, c.client_has_audio);
    const auto* b = std::get_if<mcp::Blocks>(&r);
    ASSERT_NE(b, nullptr);
    ASSERT_FALSE(b->blocks.empty());
    EXPECT_EQ(b->blocks[0].kind, Block::Kind::text);
    // Each expected line is searched for as a substring, so the order of lines is not checked and
    // a line may be a prefix such as "Size: ".
    for (const std::string& line : c.lines) {
      EXPECT_NE(text_of(*b).find(line), std::string::npos) << "wants " << line << " in\n"
                                                           << text_of(*b);
    }
    ASSERT_EQ(b->blocks.size(), c.attached ? 2u : 1u);
    if (!c.attached) continue;
    EXPECT_EQ(b->blocks[1].kind, c.attached->first);
    EXPECT_EQ(b->blocks[1].mime_type, c.attached->second);
    if (c.attached->first == Block::Kind::audio) {
      // Both cases that attach audio use voice.ogg, so the block must equal its bytes exactly.
      EXPECT_EQ(b->blocks[1].data, voice) << "the voice note as received";
    } else {
      // For images, the test checks only that the bytes decode to a picture.
      EXPECT_GT(test_support::decode(b->blocks[1].data).width, 0);
    }
  }
}

TEST(ViewMediaFile, ABrokenPictureIsAToolErrorNamingTheFile) {
  test_support::TempDir dir;
  std::string jpeg = test_support::jpeg_of(test_support::noise(300, 200, 3, 5));
  // A third of a valid JPEG keeps a header that sniffs as JPEG, but decoding fails.
  write(dir.file("cut.jpg"), jpeg.substr(0, jpeg.size() / 3));
  try {
    tools::view_media_file(sys::real(), found(dir.file("cut.jpg")),
                           {"image", std::nullopt, std::nullopt});
    ADD_FAILURE() << "a truncated photo is an error";
  } catch (const std::runtime_error& e) {
    // The prefix comes from the decoder's message, and the suffix from the path that
    // picture_answer appends.
    EXPECT_EQ(std::string(e.what()).rfind("The JPEG file is corrupt or truncated (", 0), 0u)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("The file is at " + dir.file("cut.jpg") + "."),
              std::string::npos);
  }
}

TEST(FileInStore, OnlyRegularFilesInsideTheStoreAreRead) {
  test_support::TempDir root;
  const fs::path store = root.path() / "store";
  fs::create_directories(store / "media" / "chat");
  write((store / "media" / "chat" / "a.jpg").string(), "x");
  write(root.file("secret.txt"), "x");
  // One link inside the store points out and one outside points in, so the resolved target
  // decides, not where the link sits.
  fs::create_symlink(root.file("secret.txt"), store / "media" / "link.jpg");
  fs::create_symlink(store / "media" / "chat" / "a.jpg", root.path() / "outside-link.jpg");
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  } cases[] = {
      {(store / "media" / "chat" / "a.jpg").string(), ""},
      {(store / "media" / "chat" / ".." / "chat" / "a.jpg").string(), ""},
      {root.file("outside-link.jpg"), ""},  // resolves into the store
      {(store / "media" / "link.jpg").string(), "outside the store"},
      {(store / "media" / ".." / ".." / "secret.txt").string(), "outside the store"},
      {root.file("secret.txt"), "outside the store"},
      {(store / "media" / "gone.jpg").string(), "is not there"},
      {(store / "media" / "chat").string(), "is not a regular file"},
  };
  for (const Case& c : cases) {
    auto f = tools::file_in_store(c.path, store.string());
    if (c.error.empty()) {
      ASSERT_TRUE(f) << c.path << ": " << f.error();
      // Every accepted form resolves to the same canonical path of a.jpg.
      EXPECT_EQ(f->path, (store / "media" / "chat" / "a.jpg").string());
    } else {
      ASSERT_FALSE(f) << c.path;
      EXPECT_NE(f.error().find(c.error), std::string::npos) << f.error();
    }
  }
}

}  // namespace
