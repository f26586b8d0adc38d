#include "sys/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, WellFormedOnly) {
  static const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},
      {"/plain/ascii", true},
      {"/caf\xc3\xa9", true},      // é
      {"\xe2\x82\xac", true},      // €
      {"\xf0\x9f\x98\x80", true},  // emoji
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xff", false},
      {"\xc3", false},  // cut short
      {"\xe2\x82", false},
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // lone continuation
      {"a\xc3\xa9\xc3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Shown, EscapesOnlyWhatWouldBreakTheLine) {
  EXPECT_EQ(sys::shown("/a b\n\t\x7f\xff/caf\xc3\xa9"), "\"/a b\\x0A\\x09\\x7F\\xFF/caf\xc3\xa9\"");
}

}  // namespace
