#include "ui/format.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kovra::ui {
namespace {

constexpr double KIB = 1024.0;
constexpr double MIB = 1024.0 * 1024.0;
constexpr double GIB = 1024.0 * 1024.0 * 1024.0;

template <class... Args>
std::string printf_text(const char* format, Args... args) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  return std::string(buf, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

}  // namespace

std::string format_bytes(uint64_t bytes) {
  if (bytes < 1024) {
    return printf_text("%llu B", static_cast<unsigned long long>(bytes));
  }
  const auto b = static_cast<double>(bytes);
  if (bytes < (1ULL << 20)) {
    return printf_text("%.1f KB", b / KIB);
  }
  if (bytes < (1ULL << 30)) {
    return printf_text("%.2f MB", b / MIB);
  }
  return printf_text("%.2f GB", b / GIB);
}

std::string rate_text(double rate) {
  // The range is chosen on the unrounded rate, so 1023.6 reads "1024 B/s".
  if (std::isnan(rate) || rate < 1024.0) {
    return printf_text("%.0f B/s", std::isnan(rate) || rate < 0.0 ? 0.0 : rate);
  }
  if (rate < MIB) {
    return printf_text("%.1f KB/s", rate / KIB);
  }
  return printf_text("%.2f MB/s", rate / MIB);
}

std::string timer_text(uint64_t seconds) {
  return printf_text("%02llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                     static_cast<unsigned long long>(seconds % 3600 / 60),
                     static_cast<unsigned long long>(seconds % 60));
}

std::string handshake_text(float seconds) {
  return printf_text("ML-KEM-768 + X25519 handshake (%.1fs)", static_cast<double>(seconds));
}

const char* dns_preset_display_name(app::DnsPreset preset) {
  switch (preset) {
    case app::DnsPreset::AdGuard:
      return "AdGuard (Ad-Block)";
    case app::DnsPreset::Quad9:
      return "Quad9 (Security)";
    case app::DnsPreset::Google:
      return "Google";
    case app::DnsPreset::Custom:
      return "Custom";
    case app::DnsPreset::Cloudflare:
      break;
  }
  return "Cloudflare";
}

}  // namespace kovra::ui
