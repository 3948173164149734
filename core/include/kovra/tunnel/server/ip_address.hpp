#pragma once
// IpAddress is one IPv4 or IPv6 address without a port. An IPv4 address and its IPv4-mapped
// IPv6 form are different values; unmapped() is the one conversion between the families.

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kovra {

using Ipv4Bytes = std::array<uint8_t, 4>;
using Ipv6Bytes = std::array<uint8_t, 16>;

class IpAddress {
 public:
  // The default value is 0.0.0.0.
  IpAddress() = default;
  static IpAddress v4(const Ipv4Bytes& bytes);
  static IpAddress v6(const Ipv6Bytes& bytes);
  // parse reads a dotted IPv4 literal or an IPv6 literal without brackets; anything else
  // (a host name, a port, surrounding blanks) gives none.
  static std::optional<IpAddress> parse(std::string_view text);
  // from_sockaddr takes the address of an AF_INET or AF_INET6 socket address; other families
  // and short lengths give none.
  static std::optional<IpAddress> from_sockaddr(const sockaddr* addr, socklen_t len);

  bool is_v4() const { return !is_v6_; }
  bool is_v6() const { return is_v6_; }
  // v4_bytes and v6_bytes are the address in network order; only the one of its family applies.
  Ipv4Bytes v4_bytes() const { return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]}; }
  const Ipv6Bytes& v6_bytes() const { return bytes_; }
  // is_v4_mapped is true for an IPv6 address in ::ffff:0:0/96, which carries an IPv4 address.
  bool is_v4_mapped() const;
  // unmapped is the IPv4 address an IPv4-mapped IPv6 address carries, and any other address as
  // it stands.
  IpAddress unmapped() const;
  // to_text is the conventional form: dotted quad, or RFC 5952 compressed IPv6.
  std::string to_text() const;

  friend bool operator==(const IpAddress& a, const IpAddress& b) {
    return a.is_v6_ == b.is_v6_ && a.bytes_ == b.bytes_;
  }

 private:
  bool is_v6_ = false;
  // An IPv4 address uses the first four bytes; the rest stay 0 so equality can compare all.
  Ipv6Bytes bytes_{};
};

}  // namespace kovra

// Peers choose their source addresses, so tables keyed by them use the per-process seeded hash.
template <>
struct std::hash<kovra::IpAddress> {
  size_t operator()(const kovra::IpAddress& a) const noexcept;
};
