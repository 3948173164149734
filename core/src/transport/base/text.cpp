#include "kovra/transport/base/text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace kovra {
namespace {

// Unit is one step of decoding: a well-formed character, or one maximal invalid subpart.
struct Unit {
  char32_t scalar;  // REPLACEMENT_CHARACTER when !valid
  size_t len;       // bytes taken, at least 1
  bool valid;
};

// decode_at reads the unit that starts at `pos` (pos < text.size()). The second-byte ranges are
// what rule out overlong forms, surrogates and values above U+10FFFF; a byte outside its range
// ends the invalid subpart without being taken, so decoding resumes on it.
Unit decode_at(std::string_view text, size_t pos) {
  const auto lead = static_cast<uint8_t>(text[pos]);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  size_t continuation_len;
  char32_t scalar;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation_len = 1;
    scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation_len = 2;
    scalar = lead & 0x0F;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation_len = 3;
    scalar = lead & 0x07;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return {REPLACEMENT_CHARACTER, 1, false};
  }
  const size_t available = text.size() - pos;
  size_t len = 1;
  for (size_t i = 0; i < continuation_len; ++i) {
    if (len >= available) {
      return {REPLACEMENT_CHARACTER, len, false};
    }
    const auto byte = static_cast<uint8_t>(text[pos + len]);
    if (byte < low || byte > high) {
      return {REPLACEMENT_CHARACTER, len, false};
    }
    scalar = (scalar << 6) | (byte & 0x3F);
    ++len;
    low = 0x80;
    high = 0xBF;
  }
  return {scalar, len, true};
}

// last_unit finds the well-formed character that ends `text`, if there is one. At most one start
// position can hold a character reaching exactly to the end, and a lead byte is never swallowed
// by an invalid subpart before it, so this agrees with decoding from the front.
Unit last_unit(std::string_view text) {
  for (size_t k = 1; k <= 4 && k <= text.size(); ++k) {
    Unit unit = decode_at(text, text.size() - k);
    if (unit.valid && unit.len == k) {
      return unit;
    }
  }
  return {REPLACEMENT_CHARACTER, 1, false};
}

}  // namespace

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const Unit unit = decode_at(text, 0);
    if (!unit.valid || !is_white_space(unit.scalar)) {
      break;
    }
    text.remove_prefix(unit.len);
  }
  while (!text.empty()) {
    const Unit unit = last_unit(text);
    if (!unit.valid || !is_white_space(unit.scalar)) {
      break;
    }
    text.remove_suffix(unit.len);
  }
  return text;
}

bool contains_white_space(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    const Unit unit = decode_at(text, pos);
    if (unit.valid && is_white_space(unit.scalar)) {
      return true;
    }
    pos += unit.len;
  }
  return false;
}

bool is_valid_utf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    const Unit unit = decode_at(text, pos);
    if (!unit.valid) {
      return false;
    }
    pos += unit.len;
  }
  return true;
}

std::string_view utf8_prefix(std::string_view text, size_t max_chars) {
  size_t pos = 0;
  for (size_t count = 0; count < max_chars && pos < text.size(); ++count) {
    pos += decode_at(text, pos).len;
  }
  return text.substr(0, pos);
}

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr char REPLACEMENT_UTF8[] = "\xEF\xBF\xBD";
  static constexpr size_t REPLACEMENT_UTF8_LEN = sizeof(REPLACEMENT_UTF8) - 1;

  // Measure first, so the text is allocated once and no shorter copy is left behind by growth.
  size_t out_len = 0;
  for (size_t pos = 0; pos < bytes.size();) {
    const Unit unit = decode_at(bytes, pos);
    out_len += unit.valid ? unit.len : REPLACEMENT_UTF8_LEN;
    pos += unit.len;
  }
  std::string out(out_len, '\0');
  size_t at = 0;
  for (size_t pos = 0; pos < bytes.size();) {
    const Unit unit = decode_at(bytes, pos);
    const std::string_view piece =
        unit.valid ? bytes.substr(pos, unit.len) : std::string_view(REPLACEMENT_UTF8, REPLACEMENT_UTF8_LEN);
    std::copy(piece.begin(), piece.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    at += piece.size();
    pos += unit.len;
  }
  return out;
}

std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) {
      return std::nullopt;
    }
  }
  return static_cast<uint16_t>(value);
}

}  // namespace kovra
