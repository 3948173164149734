#pragma once
// Every text the app layer puts in the status line (and the exit-address line), in one place:
// fixed texts as constants, texts with parts as functions that join them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kovra::app {

// Start-up.
inline constexpr const char* READY_STATUS = "Ready · Paste your key or pick a server location.";

// Where a key found at start-up came from.
enum class KeySource : uint8_t { SecretStore, SettingsFile };

inline std::string key_loaded_status(KeySource source) {
  return std::string("Access key loaded (") +
         (source == KeySource::SecretStore ? "desktop secret store" : "settings file") + ") · Tap power to connect.";
}

// The secret store did not answer in time, or cannot keep the key of an earlier release's file.
inline constexpr const char* STORE_NOT_ANSWERING_STATUS = "Secret store not answering · going on without it.";
inline constexpr const char* KEY_KEPT_IN_FILE_STATUS =
    "Secret store unavailable · the access key stays in the settings file.";

// A settings file that cannot be read is kept aside under this suffix, never overwritten.
inline constexpr const char* UNREADABLE_SETTINGS_SUFFIX = ".unreadable";

inline std::string settings_kept_aside_status(std::string_view aside_name) {
  return "Settings file could not be read · kept aside as " + std::string(aside_name) + ".";
}

inline constexpr const char* SETTINGS_LEFT_UNREADABLE_STATUS =
    "Settings file could not be read · left as it is, and settings are not saved.";

// Connection control and its workers.
inline constexpr const char* CONNECTING_STATUS = "Connecting Post-Quantum Proxy tunnel...";
inline constexpr const char* DISCONNECTING_STATUS = "Disconnecting cleanly...";
inline constexpr const char* CLOSED_STATUS = "Disconnected · System proxy restored cleanly.";
inline constexpr const char* WORKER_LOST_STATUS = "Connection worker ended unexpectedly";

inline std::string invalid_key_status(std::string_view reason) { return "Invalid key: " + std::string(reason); }

inline std::string provisioning_status(std::string_view country, std::string_view city) {
  return std::string(country) + " (" + std::string(city) + ") is provisioning soon.";
}

inline std::string local_port_failed_status(std::string_view reason) {
  return "Could not open local proxy port: " + std::string(reason);
}

// protected_status names the port, and whether the desktop proxy now points at it.
inline std::string protected_status(bool system_proxy_set, uint16_t port) {
  return (system_proxy_set ? "Protected · Browser System Proxy on 127.0.0.1:"
                           : "Protected · Local SOCKS5/HTTP proxy on 127.0.0.1:") +
         std::to_string(port);
}

// The exit-address line when the trace named no address.
inline constexpr const char* EXIT_IP_FALLBACK = "Proxy tunnel active";

// The key card and the settings actions.
inline constexpr const char* CLIPBOARD_UNREADABLE_STATUS = "Clipboard is empty or unreadable.";
inline constexpr const char* KEY_PASTED_STATUS = "Key pasted from clipboard.";
inline constexpr const char* KEY_WIPED_STATUS = "Saved key wiped & zeroized.";
inline constexpr const char* DIAGNOSTICS_COPIED_STATUS = "Zero-PII diagnostics copied to clipboard (PSK redacted).";
inline constexpr const char* DIAGNOSTICS_NOT_COPIED_STATUS = "Could not copy diagnostics to clipboard.";

// The two test jobs. A result that begins with FAIL_PREFIX shows as an error.
inline constexpr const char* SELF_TEST_RUNNING_STATUS = "Verifying TLS 1.3 + ML-KEM-768 + X25519 tunnel...";
inline constexpr const char* SPEED_TEST_RUNNING_STATUS = "Running 5 MB tunnel speed test...";
inline constexpr std::string_view FAIL_PREFIX = "FAIL:";

inline std::string failed_status(std::string_view reason) {
  return std::string(FAIL_PREFIX) + " " + std::string(reason);
}

inline std::string self_test_passed_status(size_t bytes_echoed) {
  return "PASS: Kovra v2 ML-KEM-768 + X25519 + ChaCha20-Poly1305 verified (SOCKS5 + HTTP CONNECT, " +
         std::to_string(bytes_echoed) + " bytes echoed)";
}

inline constexpr const char* SPEED_TEST_UNREACHABLE = "FAIL: Speed test could not reach test server";
inline constexpr const char* SPEED_TEST_ZERO = "FAIL: Speed test returned 0 Mbps (check connection)";

// speed_test_passed_status shows the rate with one decimal and the time with two; absurd figures
// print in full.
std::string speed_test_passed_status(double mbps, double seconds);

}  // namespace kovra::app
