#pragma once
// The endpoints and links this build ships with. Every job takes its endpoint as an argument, so
// tests point them at 127.0.0.1 instead.

namespace kovra::app {

// The server directory: a JSON document with a "servers" array.
inline constexpr const char* DIRECTORY_URL = "https://api.kovra.example/api/servers";

// The store bot the Plans page opens, and the handle its footnote names.
inline constexpr const char* STORE_URL = "https://t.me/KovraStoreBot";
inline constexpr const char* STORE_HANDLE = "KovraStoreBot";

// A plain-text trace whose "ip=" and "loc=" lines name the address a request left from.
inline constexpr const char* EXIT_TRACE_URL = "https://www.cloudflare.com/cdn-cgi/trace";

// A 5,000,000-byte download for the speed test.
inline constexpr const char* SPEED_TEST_URL = "https://speed.cloudflare.com/__down?bytes=5000000";

}  // namespace kovra::app
