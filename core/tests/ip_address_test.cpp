#include "kovra/tunnel/server/ip_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <unordered_set>

namespace kovra {
namespace {

TEST(IpAddress, ParseAndText) {
  const struct {
    const char* text;
    bool ok;
    bool v6;
    const char* canonical;
  } kCases[] = {
      {"192.0.2.10", true, false, "192.0.2.10"},
      {"0.0.0.0", true, false, "0.0.0.0"},
      {"255.255.255.255", true, false, "255.255.255.255"},
      {"::", true, true, "::"},
      {"::1", true, true, "::1"},
      {"2001:DB8:0:0:0:0:0:1", true, true, "2001:db8::1"},
      {"::ffff:10.0.0.1", true, true, "::ffff:10.0.0.1"},
      {"fe80::1", true, true, "fe80::1"},
      {"", false, false, ""},
      {"1.2.3", false, false, ""},
      {"256.1.1.1", false, false, ""},
      {"1.2.3.4:80", false, false, ""},
      {" 1.2.3.4", false, false, ""},
      {"[::1]", false, false, ""},
      {"::g", false, false, ""},
      {"localhost", false, false, ""},
      {"1111:2222:3333:4444:5555:6666:7777:8888:9999", false, false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto a = IpAddress::parse(c.text);
    ASSERT_EQ(a.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(a->is_v6(), c.v6);
      EXPECT_EQ(a->to_text(), c.canonical);
      EXPECT_EQ(IpAddress::parse(a->to_text()), a);
    }
  }
  // Text with an embedded terminator is not an address.
  EXPECT_FALSE(IpAddress::parse(std::string_view("1.2.3.4\0", 8)));
}

TEST(IpAddress, FamiliesNeverCompareEqual) {
  const IpAddress v4 = *IpAddress::parse("1.2.3.4");
  EXPECT_EQ(v4.v4_bytes(), (Ipv4Bytes{1, 2, 3, 4}));
  EXPECT_NE(v4, *IpAddress::parse("::ffff:1.2.3.4"));
  EXPECT_NE(v4, *IpAddress::parse("102:304::"));
  EXPECT_EQ(v4, IpAddress::v4({1, 2, 3, 4}));
  std::unordered_set<IpAddress> set{v4, *IpAddress::parse("::ffff:1.2.3.4"), *IpAddress::parse("102:304::"),
                                    IpAddress::v4({1, 2, 3, 4})};
  EXPECT_EQ(set.size(), 3u);
}

TEST(IpAddress, FromSockaddr) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(443);
  ASSERT_EQ(inet_pton(AF_INET, "203.0.113.9", &in.sin_addr), 1);
  auto a = IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&in), sizeof in);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->to_text(), "203.0.113.9");

  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::7", &in6.sin6_addr), 1);
  a = IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->to_text(), "2001:db8::7");

  EXPECT_FALSE(IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&in6), sizeof in6 - 1));
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_FALSE(IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&un), sizeof un));
  EXPECT_FALSE(IpAddress::from_sockaddr(nullptr, 0));
}

}  // namespace
}  // namespace kovra
