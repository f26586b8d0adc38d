#pragma once
// Checks on text that goes into files other programs read (a service definition) or that
// is read from such files (stored timestamps). Paths and values reach them from the
// environment or the store, so a line break or a stray byte would otherwise change what
// the other side reads.
#include <cstddef>
#include <string>
#include <string_view>

namespace sys {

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
