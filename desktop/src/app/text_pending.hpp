#pragma once
// FIXME: replace with kovra/text.hpp once the access-key work lands; kept private to the app.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kovra::app::pending {

// white_space_len is the byte length of a Unicode White_Space character at the start of `s`, or 0.
inline size_t white_space_len(std::string_view s) {
  if (s.empty()) {
    return 0;
  }
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  if ((b(0) >= 0x09 && b(0) <= 0x0d) || b(0) == 0x20) {
    return 1;
  }
  if (s.size() >= 2 && b(0) == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) {
    return 2;
  }
  if (s.size() >= 3) {
    uint32_t cp = ((b(0) & 0x0fu) << 12) | ((b(1) & 0x3fu) << 6) | (b(2) & 0x3fu);
    if ((b(0) & 0xf0) == 0xe0 && (b(1) & 0xc0) == 0x80 && (b(2) & 0xc0) == 0x80 &&
        (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000)) {
      return 3;
    }
  }
  return 0;
}

inline size_t trailing_white_space_len(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (white_space_len(s.substr(s.size() - n)) == n) {
      return n;
    }
  }
  return 0;
}

inline std::string_view trim_white_space(std::string_view s) {
  while (size_t n = white_space_len(s)) {
    s.remove_prefix(n);
  }
  while (size_t n = trailing_white_space_len(s)) {
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace kovra::app::pending

namespace kovra::app::pending {

// is_valid_utf8 accepts well-formed UTF-8 only: no overlong forms, surrogates or values past
// U+10FFFF.
inline bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
      cp = c & 0x1fu;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      cp = c & 0x0fu;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      cp = c & 0x07u;
    } else {
      return false;
    }
    if (n > s.size() - i - 1) {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      uint8_t d = static_cast<uint8_t>(s[i + k]);
      if ((d & 0xc0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (d & 0x3fu);
    }
    if ((n == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff))) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace kovra::app::pending
