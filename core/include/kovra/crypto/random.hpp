#pragma once
// random_bytes fills a buffer from the operating system's random source. A failing source ends
// the process: nothing here proceeds without fresh randomness.

#include <cstdint>
#include <span>

namespace kovra {

void random_bytes(std::span<uint8_t> out);
uint8_t random_byte();

}  // namespace kovra
