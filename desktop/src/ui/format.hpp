#pragma once
// The texts the pages show for numbers: byte counts, rates, the connected timer and the
// handshake seconds, and the display names of the DNS presets.

#include <cstdint>
#include <string>

#include "app/client_app.hpp"

namespace kovra::ui {

// format_bytes shows a byte count as "{} B", "{:.1} KB", "{:.2} MB" or "{:.2} GB" (powers of
// 1024).
std::string format_bytes(uint64_t bytes);

// rate_text shows bytes per second as "{:.0} B/s", "{:.1} KB/s" or "{:.2} MB/s"; a negative
// rate or one that is not a number shows as 0 B/s.
std::string rate_text(double bytes_per_second);

// timer_text shows elapsed whole seconds as hours:minutes:seconds, each at least two digits;
// hours are not wrapped.
std::string timer_text(uint64_t seconds);

// handshake_text is the connecting hero's second line for the seconds spent so far.
std::string handshake_text(float seconds);

// dns_preset_display_name is the name the pages and the diagnostics report show for a preset.
const char* dns_preset_display_name(app::DnsPreset preset);

}  // namespace kovra::ui
