#include "sys/digest.h"

#include <gtest/gtest.h>

#include <fstream>

#include "sys/text.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

void write(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// FIPS 180-2's examples and the empty input; the 56-byte one pads into a second block.
const struct {
  std::string data;
  const char* digest;
} KNOWN[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownDigestsOfTextsAndFiles) {
  TempDir t;
  for (const auto& c : KNOWN) {
    EXPECT_EQ(sys::sha256_hex(c.data), c.digest) << c.data.size();
    EXPECT_EQ(sys::hex(sys::sha256(c.data)), c.digest) << c.data.size();
    write(t.path() / "f", c.data);
    auto file = sys::sha256_file_hex(t.path() / "f");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(*file, c.digest) << c.data.size();
  }
}

TEST(Sha256, FilesAroundTheChunkSizeDigestAsTheirContent) {
  TempDir t;
  const std::size_t chunk = sys::DIGEST_CHUNK_BYTES;
  for (std::size_t size : {chunk - 1, chunk, chunk + 1, 2 * chunk, 3 * chunk + 7}) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    write(t.path() / "f", data);
    auto file = sys::sha256_file_hex(t.path() / "f");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(*file, sys::sha256_hex(data)) << size;
  }
}

TEST(Sha256, AbsentFilesAreNoneAndUnreadableOnesFail) {
  TempDir t;
  write(t.path() / "f", "x");
  EXPECT_EQ(*sys::sha256_file_hex(t.path() / "missing"), std::nullopt);
  EXPECT_EQ(*sys::sha256_file_hex(t.path() / "f" / "below-a-file"), std::nullopt);
  auto dir = sys::sha256_file_hex(t.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "cannot read " + t.path().string() + ": Is a directory");
}

TEST(Base64, EncodesAsRfc4648) {
  static const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // The last two letters of the alphabet, and bytes that are not text.
      {"\xfb\xff", "+/8="},
      {std::string("\0\xff\x80", 3), "AP+A"},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::base64(c.bytes), c.text) << c.bytes;
  // Long input stays on one line, as a data URL needs.
  EXPECT_EQ(sys::base64(std::string(300, 'a')).find('\n'), std::string::npos);
}

// RFC 4231, test cases 1, 2 and 6 (a key longer than the block).
TEST(HmacSha256, MatchesTheStandardVectors) {
  EXPECT_EQ(sys::hex(sys::hmac_sha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(sys::hex(sys::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(sys::hex(sys::hmac_sha256(std::string(131, '\xaa'),
                                      "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(EqualSecret, EqualOnlyWhenEveryByteAndTheLengthAgree) {
  EXPECT_TRUE(sys::equal_secret("", ""));
  EXPECT_TRUE(sys::equal_secret("a3f9", "a3f9"));
  EXPECT_FALSE(sys::equal_secret("a3f9", "a3f8"));
  EXPECT_FALSE(sys::equal_secret("a3f9", "b3f9"));
  EXPECT_FALSE(sys::equal_secret("a3f9", "a3f9a"));
  EXPECT_FALSE(sys::equal_secret(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
