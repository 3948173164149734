#pragma once
// The diagnostics report "Copy Diagnostics" puts on the clipboard. It names no key: the key's
// server and the first four bytes of the server's public key at most.

#include <string>
#include <string_view>

#include "app/client_app.hpp"

namespace kovra::ui {

// ENGINE_BANNER names the protocol engine on the Settings page.
inline constexpr const char* ENGINE_BANNER =
    "kovra-core 1.1.0 (KOVRA-v2 ML-KEM-768 + X25519 + ChaCha20-Poly1305 + Hardened L3 TUN)";

// connection_state_text is the report's State field.
std::string connection_state_text(const app::ClientApp& app);

// key_target_text is the report's Key Target: "{server} (pub={8 hex digits}...)" for a key that
// parses, "none" otherwise.
std::string key_target_text(std::string_view uri);

// diagnostics_report is the eight-line report, each line ending in a line feed.
std::string diagnostics_report(const app::ClientApp& app);

}  // namespace kovra::ui
