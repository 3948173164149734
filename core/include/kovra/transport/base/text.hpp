#pragma once
// Text helpers for untrusted UTF-8: Unicode White_Space, validity, cutting at a scalar count and
// lossy decoding. Every function accepts arbitrary bytes; where the bytes are not valid UTF-8,
// each maximal invalid subpart (the longest prefix of a well-formed sequence, or one byte) counts
// as one character, the unit a lossy decoder replaces with U+FFFD.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kovra/transport/base/byte_reader.hpp"

namespace kovra {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// is_white_space reports whether a scalar value has the Unicode White_Space property.
bool is_white_space(char32_t c);

// trim_white_space returns the view of `text` without its leading and trailing White_Space
// characters. Bytes that are not valid UTF-8 are never trimmed.
std::string_view trim_white_space(std::string_view text);

// contains_white_space reports whether any well-formed character of `text` is White_Space.
bool contains_white_space(std::string_view text);

// is_valid_utf8 reports whether `text` is well-formed UTF-8 (no surrogates, no overlong forms,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// utf8_prefix returns the view of the first `max_chars` characters of `text` (all of it when it
// has no more), never splitting a well-formed sequence.
std::string_view utf8_prefix(std::string_view text, size_t max_chars);

// parse_port reads a decimal port of 0..65535: one optional leading '+', then digits (leading
// zeros allowed). Anything else, an empty text or a larger value gives nothing.
std::optional<uint16_t> parse_port(std::string_view text);

// decode_utf8_lossy returns `bytes` as well-formed UTF-8: each maximal invalid subpart becomes
// U+FFFD and everything else is kept. The result is allocated once, at its final size.
std::string decode_utf8_lossy(std::string_view bytes);
inline std::string decode_utf8_lossy(std::span<const uint8_t> bytes) { return decode_utf8_lossy(as_text(bytes)); }

}  // namespace kovra
