#pragma once
// Checks on text that goes into files other programs read (a service definition) or that
// is read from such files (stored timestamps). Paths and values reach them from the
// environment or the store, so a line break or a stray byte would otherwise change what
// the other side reads.
#include <cstddef>
#include <string>
#include <string_view>

namespace sys {

// What the first byte of a UTF-8 sequence allows: the sequence's length in bytes (0 when
// the byte cannot start one) and the range of its second byte; any further bytes lie in
// 0x80..0xBF. The narrowed ranges after E0, ED, F0 and F4 are what keep overlong forms,
// surrogates and code points above U+10FFFF out. Inline: the import checks every byte of a
// history with it.
struct Utf8Lead {
  std::size_t length = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};
constexpr Utf8Lead utf8_lead(unsigned char c) {
  if (c < 0x80) return {1};
  if (c >= 0xC2 && c <= 0xDF) return {2};
  using uc = unsigned char;
  if (c >= 0xE0 && c <= 0xEF) return {3, uc(c == 0xE0 ? 0xA0 : 0x80), uc(c == 0xED ? 0x9F : 0xBF)};
  if (c >= 0xF0 && c <= 0xF4) return {4, uc(c == 0xF0 ? 0x90 : 0x80), uc(c == 0xF4 ? 0x8F : 0xBF)};
  return {0};
}

// Length of the well-formed UTF-8 sequence starting at text[i], or 0 when there is none
// there (overlong forms, surrogates and code points above U+10FFFF are not well formed).
std::size_t utf8_length(std::string_view text, std::size_t i);

bool is_valid_utf8(std::string_view text);

// `text` in double quotes for an error message, with control characters and bytes that are
// not UTF-8 written as \xNN so that the message itself stays one readable line.
std::string shown(std::string_view text);

// The bytes in lower-case hexadecimal, two digits each.
std::string hex(std::string_view bytes);

// Throws std::runtime_error "<what> <shown value> cannot be written into <where>: <reason>".
[[noreturn]] void refuse_value(std::string_view where, std::string_view what,
                               std::string_view value, std::string_view reason);

// Refuses, as `refuse_value` does, a value holding a control character or not valid UTF-8.
void check_plain_text(std::string_view where, std::string_view what, std::string_view value);

}  // namespace sys
