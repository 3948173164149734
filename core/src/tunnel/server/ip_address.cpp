#include "kovra/tunnel/server/ip_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "kovra/tunnel/server/seeded_hash.hpp"

namespace kovra {

IpAddress IpAddress::v4(const Ipv4Bytes& bytes) {
  IpAddress a;
  std::memcpy(a.bytes_.data(), bytes.data(), bytes.size());
  return a;
}

IpAddress IpAddress::v6(const Ipv6Bytes& bytes) {
  IpAddress a;
  a.is_v6_ = true;
  a.bytes_ = bytes;
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string; no address literal is longer than this.
  char buf[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof buf || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Ipv4Bytes b4;
  if (inet_pton(AF_INET, buf, b4.data()) == 1) {
    return v4(b4);
  }
  Ipv6Bytes b6;
  if (inet_pton(AF_INET6, buf, b6.data()) == 1) {
    return v6(b6);
  }
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* addr, socklen_t len) {
  if (addr == nullptr) {
    return std::nullopt;
  }
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, addr, sizeof in);
    Ipv4Bytes b;
    std::memcpy(b.data(), &in.sin_addr, b.size());
    return v4(b);
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, addr, sizeof in6);
    Ipv6Bytes b;
    std::memcpy(b.data(), &in6.sin6_addr, b.size());
    return v6(b);
  }
  return std::nullopt;
}

bool IpAddress::is_v4_mapped() const {
  constexpr std::array<uint8_t, 12> MAPPED_PREFIX = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return is_v6_ && std::equal(MAPPED_PREFIX.begin(), MAPPED_PREFIX.end(), bytes_.begin());
}

IpAddress IpAddress::unmapped() const {
  return is_v4_mapped() ? v4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]}) : *this;
}

std::string IpAddress::to_text() const {
  char buf[INET6_ADDRSTRLEN];
  const char* s = inet_ntop(is_v6_ ? AF_INET6 : AF_INET, bytes_.data(), buf, sizeof buf);
  return s != nullptr ? std::string(s) : std::string();
}

}  // namespace kovra

size_t std::hash<kovra::IpAddress>::operator()(const kovra::IpAddress& a) const noexcept {
  // The family goes into the hash too, so 1.2.3.4 and the IPv6 address 102:304:: differ.
  std::array<uint8_t, 17> key{};
  key[0] = a.is_v6() ? 6 : 4;
  std::memcpy(key.data() + 1, a.v6_bytes().data(), 16);
  return static_cast<size_t>(kovra::seeded_hash(key));
}
