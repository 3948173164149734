#pragma once
// Tests compare bytes as lower-case hex strings.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::test {

// hex spells bytes as lower-case hex digits, two a byte.
std::string hex(std::span<const uint8_t> bytes);

// unhex reads pairs of hex digits; a trailing odd digit is ignored.
std::vector<uint8_t> unhex(std::string_view text);

}  // namespace kovra::test
