/*
 * Table-driven checks of SplitHostPort and ResolveTCPAddr down to exact error texts, plus a check
 * on the live host that a loopback interface is listed with its flags and IPv4 address. The
 * localhost, unknown-host and interface cases go through the system resolver and getifaddrs, so
 * their outcome depends on the machine running them.
 */
#include "platform/net/resolve.h"

#include <gtest/gtest.h>

#include "platform/net/iface.h"

namespace zr::platform::net {
namespace {

TEST(Resolve, SplitHostPort) {
  const struct {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  } cases[] = {
      {"h:1", "h", "1", nullptr},
      {"[::1]:5432", "::1", "5432", nullptr},
      {":5432", "", "5432", nullptr},
      {"h", nullptr, nullptr, "address h: missing port in address"},
      {"::1:5432", nullptr, nullptr, "address ::1:5432: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1", nullptr, nullptr, "address [::1: missing ']' in address"},
      {"[::1]x:1", nullptr, nullptr, "address [::1]x:1: missing port in address"},
      {"a[b:1", nullptr, nullptr, "address a[b:1: unexpected '[' in address"},
      {"ab]:1", nullptr, nullptr, "address ab]:1: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      // Error rows compare the whole text, so any wording change in SplitHostPort or AddrError
      // fails here.
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
}

TEST(Resolve, ResolveTCPAddr) {
  const struct {
    const char* in;
    const char* out;
    const char* err;
  } cases[] = {
      {"127.0.0.1:5432", "127.0.0.1:5432", nullptr},
      {"[::]:5432", "[::]:5432", nullptr},
      {"[::ffff:1.2.3.4]:1", "1.2.3.4:1", nullptr},
      {":7", ":7", nullptr},
      {"localhost:1", "127.0.0.1:1", nullptr},
      {"127.0.0.1:65536", nullptr, "address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:nosuchservice", nullptr, "address tcp/nosuchservice: unknown port"},
      {"10.0.0.1", nullptr, "address 10.0.0.1: missing port in address"},
      {"no-such-host.invalid:1", nullptr, "lookup no-such-host.invalid: no such host"},
  };
  for (const auto& c : cases) {
    // "65536" is all digits but beyond 16 bits while "nosuchservice" is not digits, so the two
    // rows cover both branches of the port parser.
    auto r = ResolveTCPAddr(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->String(), c.out);
  }
}

TEST(Interfaces, LoopbackIsListed) {
  auto ifs = Interfaces();
  ASSERT_TRUE(ifs) << ifs.error().Text();
  bool sawLoopback = false;
  for (const auto& i : *ifs) {
    if ((i.Flags & FlagLoopback) == 0) continue;
    sawLoopback = true;
    EXPECT_NE(FlagsString(i.Flags).find("loopback"), std::string::npos);
    for (const auto& a : i.Addrs) {
      if (a.IP.Len() == 4) {
        EXPECT_EQ(a.String(), "127.0.0.1/8");
      }
    }
  }
  EXPECT_TRUE(sawLoopback);
  EXPECT_EQ(FlagsString(0), "0");
  // FlagUp|FlagMulticast is 17, bits 0 and 4.
  EXPECT_EQ(FlagsString(FlagUp | FlagMulticast), "up|multicast");
}

}  // namespace
}  // namespace zr::platform::net
