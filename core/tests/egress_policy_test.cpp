/*
 * Checks which addresses the server may connect to, with tables run through is_global_address,
 * add_listener_to_deny_list and may_dial. Rows hold textual addresses, and addr turns them into
 * the IpAddress values those functions take. The tests share no state: each deny list is built
 * where it is used, so they can run in any order. IPv4-mapped IPv6 addresses appear in each test,
 * because both spellings of one address must get the same verdict.
 */
#include "kovra/tunnel/server/egress_policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kovra {
namespace {

// A bad literal is reported with its text, and value_or then hands back a default IpAddress so the
// caller can go on. EXPECT is needed here, since ASSERT only works in a function returning void.
IpAddress addr(const char* text) {
  auto a = IpAddress::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddress());
}

TEST(IsGlobalAddress, Cases) {
  const struct {
    const char* address;
    bool global;
  } kCases[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"0.0.0.0", false},
      {"0.255.255.255", false},
      {"1.0.0.0", true},
      {"9.255.255.255", true},
      {"10.0.0.0", false},
      {"10.255.255.255", false},
      {"11.0.0.0", true},
      {"100.63.255.255", true},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.1", true},
      {"126.255.255.255", true},
      {"127.0.0.1", false},
      {"127.255.255.255", false},
      {"169.253.255.255", true},
      {"169.254.0.1", false},
      {"169.255.0.0", true},
      {"172.15.255.255", true},
      {"172.16.0.0", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"192.0.0.0", false},
      {"192.0.0.9", false},
      {"192.0.0.10", false},
      {"192.0.0.255", false},
      {"192.0.1.1", true},
      {"192.0.2.1", false},
      {"192.0.3.0", true},
      {"192.167.255.255", true},
      {"192.168.1.1", false},
      {"192.169.0.0", true},
      {"198.17.255.255", true},
      {"198.18.0.0", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"198.51.100.7", false},
      {"198.51.101.0", true},
      {"203.0.113.200", false},
      {"203.0.114.0", true},
      {"223.255.255.255", true},
      {"224.0.0.1", false},
      {"239.255.255.255", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      // IPv6
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"::ffff:127.0.0.1", false},
      {"::", false},
      {"::1", false},
      {"::8.8.8.8", false},
      {"::2", false},
      {"ff02::1", false},
      {"ff00::", false},
      {"feff::1", false},
      {"64:ff9b::8.8.8.8", false},
      {"64:ff9b:1::1", false},
      {"64:ff9b:2::1", true},
      {"100::1", false},
      {"100::1:0:0:0:1", true},
      {"2001::1", false},
      {"2001:db8::1", false},
      {"2001:4860::1", true},
      {"2001:1::1", true},
      {"2002::1", false},
      {"2002:ffff::", false},
      {"2003::1", true},
      {"2606:4700::1111", true},
      {"fbff::1", true},
      {"fc00::1", false},
      {"fdff:ffff::1", false},
      {"fe00::1", true},
      {"fe7f::1", true},
      {"fe80::1", false},
      {"fec0::1", false},
      {"::ffff:0:8.8.8.8", true},
      {"0:0:0:0:1:ffff:808:808", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_global_address(addr(c.address)), c.global);
  }
}

TEST(AddListenerToDenyList, WildcardAndLoopbackAddNothingOthersOnce) {
  const struct {
    const char* listener;
    const char* added;  // the entry that goes in, or none
  } kCases[] = {
      {"0.0.0.0", nullptr},
      {"::", nullptr},
      {"127.0.0.1", nullptr},
      {"127.8.9.1", nullptr},
      {"::1", nullptr},
      {"::ffff:127.0.0.1", nullptr},
      {"::ffff:0.0.0.0", nullptr},
      {"192.0.2.10", "192.0.2.10"},
      {"10.1.2.3", "10.1.2.3"},
      {"2001:db8::5", "2001:db8::5"},
      {"::2", "::2"},
      {"::ffff:192.0.2.10", "192.0.2.10"},  // a dual-stack listener's view of an IPv4 address
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.listener);
    // The list starts with an unrelated entry, so a size of 1 means nothing was added and 2 means
    // exactly one was.
    std::vector<IpAddress> deny{addr("198.51.100.1")};
    add_listener_to_deny_list(deny, addr(c.listener));
    // Fatal on a mismatch, because back() below would otherwise compare the starting entry.
    ASSERT_EQ(deny.size(), c.added ? 2u : 1u);
    if (c.added) {
      EXPECT_EQ(deny.back(), addr(c.added));
    }
    // A second start with the same list adds nothing more.
    add_listener_to_deny_list(deny, addr(c.listener));
    EXPECT_EQ(deny.size(), c.added ? 2u : 1u);
  }
  // An entry in either family stands for both.
  for (const auto& [listed, listener] :
       {std::pair{"::ffff:192.0.2.10", "192.0.2.10"}, std::pair{"192.0.2.10", "::ffff:192.0.2.10"}}) {
    // The entry is put in directly, in the spelling of the row, so the duplicate check itself has
    // to match the two families.
    std::vector<IpAddress> deny{addr(listed)};
    add_listener_to_deny_list(deny, addr(listener));
    EXPECT_EQ(deny.size(), 1u) << listed << " then " << listener;
  }
}

TEST(MayDial, MappedAddressesMeetTheDenyListAsIpv4) {
  // These entries are global addresses, so only the list can cause their refusal. One is plain
  // IPv4 and one is mapped, which makes the match work in both directions.
  const std::vector<IpAddress> deny{addr("8.8.4.4"), addr("::ffff:1.1.1.1"), addr("2001:4860::8844")};
  const struct {
    const char* destination;
    bool dial;
  } kCases[] = {
      {"8.8.4.4", false},         {"::ffff:8.8.4.4", false}, {"1.1.1.1", false},       {"::ffff:1.1.1.1", false},
      {"2001:4860::8844", false}, {"8.8.8.8", true},         {"::ffff:8.8.8.8", true}, {"2001:4860::8888", true},
      {"::ffff:10.0.0.1", false}, {"10.0.0.1", false},       {"::8.8.4.4", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.destination);
    EXPECT_EQ(may_dial(addr(c.destination), deny), c.dial);
  }
}

}  // namespace
}  // namespace kovra
