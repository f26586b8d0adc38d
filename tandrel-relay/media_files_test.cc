#include "tandrel-relay/media_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace media_files {
namespace {

namespace fs = std::filesystem;

TEST(SafeComponent, NeverNamesAnotherDirectory) {
  const std::string hostile[] = {
      "..",
      ".",
      "",
      "../../etc/passwd",
      "/etc/passwd",
      "a/../../b",
      "..\\..\\win",
      ".hidden",
      "...",
      "name\nwith\nlines",
      std::string(300, 'x'),
      std::string("a\0b", 3),
  };
  for (const std::string& raw : hostile) {
    std::string safe = safe_component(raw);
    EXPECT_FALSE(safe.empty()) << raw;
    EXPECT_EQ(safe.find('/'), std::string::npos) << raw;
    EXPECT_NE(safe[0], '.') << raw;
    EXPECT_LE(safe.size(), 80u) << raw;
    for (char c : safe)
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || strchr("._@+-", c)) << raw;
  }
}

TEST(SafeComponent, KeepsOrdinaryNamesAndSeparatesLookAlikes) {
  EXPECT_EQ(safe_component("4915112345678@s.whatsapp.net"), "4915112345678@s.whatsapp.net");
  EXPECT_EQ(safe_component("3EB0A1B2C3D4E5F6A7B8"), "3EB0A1B2C3D4E5F6A7B8");
  EXPECT_EQ(safe_component("IMG_2041.jpg"), "IMG_2041.jpg");
  // Different originals that sanitise alike still get different names.
  std::set<std::string> names = {safe_component("a/b"), safe_component("a_b"),
                                 safe_component("a b"), safe_component("a:b")};
  EXPECT_EQ(names.size(), 4u);
  // The extension survives, so the file opens with the right program.
  std::string photo = safe_component("holiday photo.jpg");
  EXPECT_EQ(photo.substr(photo.size() - 4), ".jpg") << photo;
}

TEST(DownloadPath, StaysInsideTheMediaFolder) {
  static const struct {
    const char* chat;
    const char* id;
    const char* filename;
  } cases[] = {
      {"..", "..", ".."},
      {"../../..", "../../../etc", "../../passwd"},
      {"/", "/", "/"},
      {"4915112345678@s.whatsapp.net", "ABC", "dir/sub/../../x.png"},
  };
  const fs::path store = "/store";
  for (const auto& c : cases) {
    fs::path p = download_path(store, c.chat, c.id, c.filename, "image");
    EXPECT_EQ(p.lexically_normal().parent_path().parent_path(), store / "media") << p;
    EXPECT_EQ(p.lexically_normal(), p) << p;
  }
  EXPECT_EQ(download_path(store, "1@g.us", "ID", "", "video").filename(), "ID-media.mp4");
}

TEST(MediaType, FollowsTheExtension) {
  static const struct {
    const char* file;
    const char* type;
  } cases[] = {
      {"a.jpg", "image"},    {"a.JPEG", "image"}, {"a.webp", "image"},       {"a.mp4", "video"},
      {"a.MOV", "video"},    {"a.ogg", "audio"},  {"a.mp3", "audio"},        {"a.m4a", "audio"},
      {"a.pdf", "document"}, {"a", "document"},   {"a.jpg.exe", "document"},
  };
  for (const auto& c : cases) EXPECT_EQ(media_type_for(c.file), c.type) << c.file;
}

}  // namespace
}  // namespace media_files
