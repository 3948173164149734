#include "kovra/tunnel/server/tun_packet.hpp"
#include "support/hex.hpp"
#include "support/ipv4_packets.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kovra {
namespace {

using test::hex;
using test::ones_sum;
using test::unhex;

constexpr Ipv4Bytes CLIENT{10, 77, 0, 2};

// An echo request of `total` bytes from `src` to `dst`, both checksums right.
std::vector<uint8_t> echo_request(size_t total, const Ipv4Bytes& src, const Ipv4Bytes& dst) {
  return test::ipv4_icmp({.source = src, .destination = dst, .total_len = total});
}

TEST(InternetChecksum, KnownValues) {
  const struct {
    const char* bytes;
    uint16_t checksum;
  } kCases[] = {
      {"", 0xFFFF},
      {"0001f203f4f5f6f7", 0x220D},  // the RFC 1071 worked example
      {"01", 0xFEFF},                // an odd byte is a word's high byte
      {"ffff", 0x0000},
      {"ffffffff01", 0xFEFF},  // carries fold back
      // A well-known IPv4 header with its checksum field zeroed (stored value b861).
      {"450000730000400040110000c0a80001c0a800c7", 0xB861},
      {"45000073000040004011b861c0a80001c0a800c7", 0x0000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(internet_checksum(unhex(c.bytes)), c.checksum);
  }
}

TEST(InternetChecksum, AgreesWithIndependentSum) {
  std::vector<uint8_t> b;
  for (size_t n = 0; n < 300; ++n) {
    b.push_back(static_cast<uint8_t>(n * 37 + 11));
    EXPECT_EQ(internet_checksum(b), static_cast<uint16_t>(~ones_sum(b) & 0xFFFF)) << n;
  }
}

TEST(TunConfigPayload, Layout) { EXPECT_EQ(hex(tun_config_payload({10, 77, 1, 1})), "0a4d01010a4d0001100564"); }

TEST(AnswerEchoRequest, ReplyToAPingOf84Bytes) {
  std::vector<uint8_t> request = echo_request(84, CLIENT, TUN_GATEWAY);
  const std::vector<uint8_t> trailing(request.begin(), request.end());
  request.insert(request.end(), {0xDE, 0xAD});  // bytes past the total length are ignored
  auto reply = answer_echo_request(request, request.size());
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), 84u);
  const std::vector<uint8_t>& r = *reply;
  EXPECT_EQ(r[8], 64);
  EXPECT_EQ(hex(std::span(r).subspan(12, 4)), "0a4d0001");
  EXPECT_EQ(hex(std::span(r).subspan(16, 4)), "0a4d0002");
  EXPECT_EQ(r[20], 0);
  EXPECT_EQ(r[21], 0);
  EXPECT_EQ(ones_sum(std::span(r).first(20)), 0xFFFF);
  EXPECT_EQ(ones_sum(std::span(r).subspan(20)), 0xFFFF);
  // Everything else is echoed: version, length, identification, flags, protocol, identifier,
  // sequence number and data.
  for (size_t i : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u}) {
    EXPECT_EQ(r[i], trailing[i]) << i;
  }
  EXPECT_EQ(hex(std::span(r).subspan(24)), hex(std::span(trailing).subspan(24)));
}

TEST(EchoRequestPacket, IsAWellFormedPingTheGatewayAnswers) {
  for (size_t total : {size_t{28}, size_t{84}, size_t{1500}}) {
    SCOPED_TRACE(total);
    const std::vector<uint8_t> p = echo_request_packet(CLIENT, TUN_GATEWAY, total);
    ASSERT_EQ(p.size(), total);
    EXPECT_EQ(hex(std::span(p).first(4)), "4500" + hex(std::vector<uint8_t>{uint8_t(total >> 8), uint8_t(total)}));
    EXPECT_EQ(ones_sum(std::span(p).first(20)), 0xFFFF);
    EXPECT_EQ(ones_sum(std::span(p).subspan(20)), 0xFFFF);
    EXPECT_EQ(p[20], 8);
    auto reply = answer_echo_request(p, p.size());
    ASSERT_TRUE(reply);
    EXPECT_EQ(hex(std::span(*reply).subspan(24)), hex(std::span(p).subspan(24)));
  }
}

TEST(AnswerEchoRequest, NoReply) {
  auto with = [](auto change) {
    std::vector<uint8_t> p = echo_request(84, CLIENT, TUN_GATEWAY);
    change(p);
    return p;
  };
  const struct {
    const char* why;
    std::vector<uint8_t> packet;
    size_t n;
  } kCases[] = {
      {"total length 27", echo_request(27, CLIENT, TUN_GATEWAY), 27},
      {"more fragments", with([](auto& p) { p[6] = 0x20; }), 84},
      {"fragment offset", with([](auto& p) { p[7] = 0x01; }), 84},
      {"high offset bits", with([](auto& p) { p[6] = 0x41; }), 84},
      {"echo reply, type 0", with([](auto& p) { p[20] = 0; }), 84},
      {"code 1", with([](auto& p) { p[21] = 1; }), 84},
      {"not ICMP", with([](auto& p) { p[9] = 6; }), 84},
      {"TTL 0", with([](auto& p) { p[8] = 0; }), 84},
      {"header options", with([](auto& p) { p[0] = 0x46; }), 84},
      {"IPv6", with([](auto& p) { p[0] = 0x60; }), 84},
      {"shorter than total length", echo_request(84, CLIENT, TUN_GATEWAY), 83},
      {"n beyond the buffer", echo_request(84, CLIENT, TUN_GATEWAY), 85},
      {"total length over 1500", with([](auto& p) {
         p[2] = 0x05;
         p[3] = 0xDD;
       }),
       84},
      {"total length under 20", with([](auto& p) {
         p[2] = 0;
         p[3] = 19;
       }),
       84},
      {"under 20 bytes", std::vector<uint8_t>(19, 0x45), 19},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(answer_echo_request(c.packet, c.n));
  }
  EXPECT_TRUE(answer_echo_request(echo_request(28, CLIENT, TUN_GATEWAY), 28));
  EXPECT_TRUE(answer_echo_request(echo_request(1500, CLIENT, TUN_GATEWAY), 1500));
}

TEST(ClassifyTunPacket, Routes) {
  const Ipv4Bytes other{10, 77, 3, 4};
  const Ipv4Bytes global{8, 8, 8, 8};
  const Ipv4Bytes priv{192, 168, 1, 1};
  std::vector<uint8_t> to_other = echo_request(60, CLIENT, other);
  to_other.resize(70);  // bytes past the total length stay behind
  std::vector<uint8_t> truncated = echo_request(84, CLIENT, global);
  truncated.resize(40);
  const struct {
    const char* why;
    std::vector<uint8_t> packet;
    bool client_to_client;
    bool has_sink;
    TunPacketAction action;
  } kCases[] = {
      {"ping to the gateway", echo_request(84, CLIENT, TUN_GATEWAY), false, false, TunPacketAction::ReplyToSelf},
      {"unanswerable to the gateway", echo_request(27, CLIENT, TUN_GATEWAY), true, true, TunPacketAction::Drop},
      {"spoofed source", echo_request(84, {10, 77, 0, 3}, TUN_GATEWAY), true, true, TunPacketAction::Drop},
      {"pool peer, forwarding off", to_other, false, true, TunPacketAction::Drop},
      {"pool peer, forwarding on", to_other, true, false, TunPacketAction::ForwardToClient},
      {"global, no sink", echo_request(84, CLIENT, global), true, false, TunPacketAction::Drop},
      {"global, sink", echo_request(84, CLIENT, global), false, true, TunPacketAction::ToSink},
      {"private, sink", echo_request(84, CLIENT, priv), true, true, TunPacketAction::Drop},
      {"10.78 is private, not pool", echo_request(84, CLIENT, {10, 78, 0, 1}), true, true, TunPacketAction::Drop},
      {"shorter than its total length", truncated, true, true, TunPacketAction::Drop},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    TunPacketRoute route = classify_tun_packet(c.packet, CLIENT, c.client_to_client, c.has_sink);
    EXPECT_EQ(route.action, c.action);
    if (c.action == TunPacketAction::ForwardToClient || c.action == TunPacketAction::ToSink) {
      const size_t total = (size_t{c.packet[2]} << 8) | c.packet[3];
      EXPECT_EQ(route.packet.data(), c.packet.data());
      EXPECT_EQ(route.packet.size(), total);
      EXPECT_EQ(route.destination, (Ipv4Bytes{c.packet[16], c.packet[17], c.packet[18], c.packet[19]}));
    }
    if (c.action == TunPacketAction::ReplyToSelf) {
      EXPECT_EQ(route.reply, *answer_echo_request(c.packet, c.packet.size()));
    }
  }
}

}  // namespace
}  // namespace kovra
