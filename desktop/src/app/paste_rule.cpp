#include "app/paste_rule.hpp"

#include <cstdint>

#include "kovra/transport/base/text.hpp"
#include "kovra/uri/access_key.hpp"

namespace kovra::app {
namespace {

// white_space_at is the byte length of a well-formed White_Space character at `pos`, or 0.
size_t white_space_at(std::string_view s, size_t pos) {
  const auto b0 = static_cast<uint8_t>(s[pos]);
  if (b0 < 0x80) {
    return is_white_space(b0) ? 1 : 0;
  }
  size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else {
    return 0;  // four-byte characters hold no white space
  }
  if (len > s.size() - pos) {
    return 0;
  }
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<uint8_t>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  return is_white_space(cp) ? len : 0;
}

}  // namespace

std::string pasted_key(std::string_view clipboard) {
  std::string flat(clipboard);
  for (char& c : flat) {
    if (c == '\r' || c == '\n') {
      c = ' ';
    }
  }
  std::string_view text = trim_white_space(flat);
  const size_t scheme = text.find(ACCESS_KEY_SCHEME);
  if (scheme != std::string_view::npos) {
    text.remove_prefix(scheme);
    size_t end = 0;
    while (end < text.size() && white_space_at(text, end) == 0) {
      ++end;
    }
    text = text.substr(0, end);
    while (!text.empty() && (text.back() == '!' || text.back() == ')' || text.back() == ',' || text.back() == '.')) {
      text.remove_suffix(1);
    }
  }
  std::string out(text);
  wipe_string(flat);  // the copy held the key
  return out;
}

}  // namespace kovra::app
