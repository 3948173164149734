#include "kovra/tunnel/client/proxy_request.hpp"

#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(ParseConnectTarget, Cases) {
  const struct {
    std::string text;
    bool ok;
    std::string host;
    uint16_t port;
  } kCases[] = {
      {"example.com:443", true, "example.com", 443},
      {"  example.com:443\t", true, "example.com", 443},
      {"\u00a0example.com:443\u2003", true, "example.com", 443},
      {"[::1]:8080", true, "::1", 8080},
      {"[2001:db8::1]:+1", true, "2001:db8::1", 1},
      {"10.0.0.1:65535", true, "10.0.0.1", 65535},
      {"a:b:80", true, "a:b", 80},
      {"example.com:0", false, "", 0},
      {"example.com:65536", false, "", 0},
      {"example.com:++1", false, "", 0},
      {"example.com:-1", false, "", 0},
      {"example.com", false, "", 0},
      {":443", false, "", 0},
      {"[]:443", false, "", 0},
      {"[::1]", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = parse_connect_target(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
}

TEST(ParseHttpProxyRequest, AbsoluteTargets) {
  const struct {
    std::string head;
    bool ok;
    bool is_connect;
    std::string host;
    uint16_t port;
    std::string forward;
  } kCases[] = {
      {"GET http://[::1]:8080/x HTTP/1.0\r\nHost: [::1]:8080\r\nAccept: */*\r\n\r\n", true, false, "::1", 8080,
       "GET /x HTTP/1.0\r\nHost: [::1]:8080\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
      {"GET http://example.com HTTP/1.1\r\n\r\n", true, false, "example.com", 80,
       "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"GET http://example.com\r\n\r\n", true, false, "example.com", 80, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"POST http://h:81/a/b?c=d HTTP/1.1\r\nProxy-Connection: keep-alive\r\nPROXY-AUTHORIZATION: Basic x\r\n"
       "connection: keep-alive\r\nConnection-Extra: kept\r\nConnectionx: kept\r\nX: y\r\n\r\n",
       true, false, "h", 81,
       "POST /a/b?c=d HTTP/1.1\r\nConnection-Extra: kept\r\nConnectionx: kept\r\nX: y\r\nConnection: close\r\n\r\n"},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com\r\n\r\n", true, true, "example.com", 443, ""},
      {"CONNECT [::1]:22 HTTP/1.1\r\n\r\n", true, true, "::1", 22, ""},
      {"CONNECT example.com HTTP/1.1\r\n\r\n", false, false, "", 0, ""},
      {"CONNECT\r\n\r\n", false, false, "", 0, ""},
      {"GET /relative HTTP/1.1\r\n\r\n", false, false, "", 0, ""},
      {"GET https://example.com/ HTTP/1.1\r\n\r\n", false, false, "", 0, ""},
      {"GET http://user:pw@example.com/ HTTP/1.1\r\n\r\n", false, false, "", 0, ""},
      {"GET http://example.com:0/ HTTP/1.1\r\n\r\n", false, false, "", 0, ""},
      {"GET http://example.com:http/ HTTP/1.1\r\n\r\n", false, false, "", 0, ""},
      {"GET http://[::1/ HTTP/1.1\r\n\r\n", false, false, "", 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.head);
    auto r = parse_http_proxy_request(c.head);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->is_connect, c.is_connect);
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
      EXPECT_EQ(r->forward_head, c.forward);
    }
  }
}

TEST(ParseHttpProxyRequest, RequestLineSplitsAtUnicodeWhiteSpace) {
  auto r = parse_http_proxy_request("GET\u2003http://h/p\u00a0HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->forward_head, "GET /p HTTP/1.0\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace kovra
