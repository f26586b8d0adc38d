#pragma once
// Checks on the text that goes into a service definition. Paths and values reach it from
// the environment, so a line break or a stray byte would otherwise change what the service
// manager reads.
#include <string>
#include <string_view>

namespace ossvc {

bool is_valid_utf8(std::string_view text);

// `text` in double quotes for an error message, with control characters and bytes that are
// not UTF-8 written as \xNN so that the message itself stays one readable line.
std::string shown(std::string_view text);

// Throws std::runtime_error "<what> <shown value> cannot be written into <where>: <reason>".
[[noreturn]] void refuse_value(std::string_view where, std::string_view what,
                               std::string_view value, std::string_view reason);

// Refuses, as `refuse_value` does, a value holding a control character or not valid UTF-8.
void check_plain_text(std::string_view where, std::string_view what, std::string_view value);

}  // namespace ossvc
