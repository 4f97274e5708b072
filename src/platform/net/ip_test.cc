#include "platform/net/ip.h"

#include <gtest/gtest.h>

namespace zr::platform::net {
namespace {

TEST(IP, ParseAndString) {
  const struct {
    const char* in;
    const char* out;  // nullptr: refused
    // Only read for accepted inputs; refused rows carry 0.
    size_t len;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4", 4},
      {"0.0.0.0", "0.0.0.0", 4},
      {"01.2.3.4", nullptr, 0},
      {"1.2.3", nullptr, 0},
      {"256.1.1.1", nullptr, 0},
      {"::", "::", 16},
      {"::1", "::1", 16},
      {"1::", "1::", 16},
      {"2001:0DB8::0001", "2001:db8::1", 16},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 16},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 16},
      {"::ffff:10.0.0.1", "10.0.0.1", 16},
      {"::10.0.0.1", "::a00:1", 16},
      {"::a:b", "::a:b", 16},
      {"fe80::1%lo", nullptr, 0},
      {"1:2:3:4:5:6:7:8:9", nullptr, 0},
      {"", nullptr, 0},
      {"localhost", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(ip) << c.in;
      continue;
    }
    ASSERT_TRUE(ip) << c.in;
    // Checks that parsing keeps the form the text used rather than a normalized one.
    EXPECT_EQ(ip->Len(), c.len) << c.in;
    EXPECT_EQ(ip->String(), c.out) << c.in;
  }
  EXPECT_EQ(IP().String(), "<nil>");
}

TEST(IP, Predicates) {
  const struct {
    const char* in;
    bool unspecified, loopback, global;
  } cases[] = {
      {"0.0.0.0", true, false, false},     {"::", true, false, false},
      {"127.0.0.1", false, true, false},   {"::1", false, true, false},
      {"10.0.0.5", false, false, true},    {"169.254.1.1", false, false, false},
      {"fe80::1", false, false, false},    {"224.0.0.1", false, false, false},
      {"ff02::1", false, false, false},    {"255.255.255.255", false, false, false},
      {"2001:db8::1", false, false, true}, {"::ffff:127.0.0.1", false, true, false},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->IsUnspecified(), c.unspecified) << c.in;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(ip->IsGlobalUnicast(), c.global) << c.in;
  }
  EXPECT_TRUE(ParseIP("::ffff:1.2.3.4")->Equal(IPv4(1, 2, 3, 4)));
  EXPECT_FALSE(ParseIP("::1")->Equal(IPv4(0, 0, 0, 1)));
}

TEST(IP, TCPAddrString) {
  EXPECT_EQ((TCPAddr{IPv4(10, 0, 0, 1), 5432}.String()), "10.0.0.1:5432");
  EXPECT_EQ((TCPAddr{*ParseIP("::1"), 5432}.String()), "[::1]:5432");
  // A default IP has no bytes, so only the port is printed after the colon.
  EXPECT_EQ((TCPAddr{IP(), 5432}.String()), ":5432");
}

}  // namespace
}  // namespace zr::platform::net
