#include "sys/text.h"

#include <nettle/base16.h>

#include <cstdio>
#include <stdexcept>

namespace sys {
namespace {

bool _is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

size_t utf8_length(std::string_view text, size_t i) {
  if (i >= text.size()) return 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const Utf8Lead lead = utf8_lead(byte(i));
  const size_t n = lead.length;
  if (n <= 1) return n;
  if (i + n > text.size()) return 0;
  if (byte(i + 1) < lead.lo || byte(i + 1) > lead.hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string shown(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_length(text, i);
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (n == 0 || _is_control(c)) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  out += '"';
  return out;
}

void refuse_value(std::string_view where, std::string_view what, std::string_view value,
                  std::string_view reason) {
  throw std::runtime_error(std::string(what) + " " + shown(value) + " cannot be written into " +
                           std::string(where) + ": " + std::string(reason));
}

void check_plain_text(std::string_view where, std::string_view what, std::string_view value) {
  for (char c : value) {
    if (_is_control(static_cast<unsigned char>(c))) {
      refuse_value(where, what, value, "it holds a control character");
    }
  }
  if (!is_valid_utf8(value)) refuse_value(where, what, value, "it is not valid UTF-8");
}

std::string hex(std::string_view bytes) {
  std::string out(BASE16_ENCODE_LENGTH(bytes.size()), '\0');
  base16_encode_update(out.data(), bytes.size(),
                       reinterpret_cast<const std::uint8_t*>(bytes.data()));
  return out;
}

}  // namespace sys
