/*
 * Table tests for the bind-text functions, using a fixed resolver so the results do not depend on
 * the machine. Each BindCase checks GetBindStr and GetOrResolveBindStr on the same input: literals
 * must agree between the two, and host names appear only in the resolved list. Separate tests
 * check SplitHostAndPort's looser rules, the bytes ParseBinding returns, and GetIP's length and
 * text. The last test uses the system resolver and asks only that localhost include 127.0.0.1.
 */
#include "wirenet/bind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace zr::wirenet {
namespace {

using platform::net::IPv4;
using platform::net::ParseIP;

// bind is empty for anything that is not a literal, and listed is empty when the text is neither a
// literal nor a resolvable name.
struct BindCase {
  const char* in;
  const char* bind;                 // GetBindStr
  std::vector<std::string> listed;  // GetOrResolveBindStr
};

// A resolver over a fixed table; other names fail.
Result<std::vector<IP>> FakeResolve(const std::string& host) {
  // "db.example" gives both families in order. "v6only" includes a mapped address, which must come
  // out as IPv4 text.
  static const std::map<std::string, std::vector<IP>> table = {
      {"db.example", {IPv4(127, 0, 0, 1), *ParseIP("::1")}},
      {"v6only", {*ParseIP("fe80::1"), *ParseIP("::ffff:10.1.2.3")}},
  };
  auto it = table.find(host);
  // An unknown name yields an error, so GetOrResolveBindStr returns an empty list.
  if (it == table.end()) return Err("lookup " + host + ": no such host");
  return it->second;
}

TEST(BindStr, Table) {
  const BindCase cases[] = {
      {"127.0.0.1:5432", "127.0.0.1:5432", {"127.0.0.1:5432"}},
      {"[::1]:5432", "[::1]:5432", {"[::1]:5432"}},
      {"::1:5432", "[::1]:5432", {"[::1]:5432"}},
      {"0:5432", "[::]:5432", {"[::]:5432"}},
      {"0.0.0.0:5432", "0.0.0.0:5432", {"0.0.0.0:5432"}},
      {"[::ffff:10.0.0.1]:5432", "10.0.0.1:5432", {"10.0.0.1:5432"}},
      {"[2001:DB8:0:0:0:0:0:1]:1", "[2001:db8::1]:1", {"[2001:db8::1]:1"}},
      {"[2001:db8:0:1:0:0:0:1]:1", "[2001:db8:0:1::1]:1", {"[2001:db8:0:1::1]:1"}},
      {"[2001:db8:0:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1", {"[2001:db8:0:1:1:1:1:1]:1"}},
      {"10.0.0.1:0", "10.0.0.1:0", {"10.0.0.1:0"}},
      {"10.0.0.1:05432", "10.0.0.1:5432", {"10.0.0.1:5432"}},
      {"10.0.0.1:65536", "", {}},
      {"10.0.0.1", "", {}},
      {"10.0.0.1:", "", {}},
      {"10.0.0.01:5432", "", {}},
      {"10.0.0.1:54a2", "", {}},
      {"[::1]5432", "", {}},
      {"[::1]:5432:1", "", {}},
      {"[1]:5432", "", {}},
      {"0:", "", {}},
      {"1:5432", "", {}},
      {"", "", {}},
      {"db.example:5432", "", {"127.0.0.1:5432", "[::1]:5432"}},
      {"[db.example]:5432", "", {"127.0.0.1:5432", "[::1]:5432"}},
      {"v6only:1", "", {"[fe80::1]:1", "10.1.2.3:1"}},
      {"db@example:5432", "", {}},
      {"db example:5432", "", {}},
      {"db.example,x:5432", "", {}},
      {"unknown.example:5432", "", {}},
  };
  // Both functions run on every input, which keeps the literal path and the resolving path in
  // step.
  for (const auto& c : cases) {
    EXPECT_EQ(GetBindStr(c.in), c.bind) << c.in;
    EXPECT_EQ(GetOrResolveBindStr(c.in, FakeResolve), c.listed) << c.in;
  }
}

// SplitHostAndPort keeps port 0 and half-bracketed hosts, which the bind-text path would refuse.
TEST(BindStr, SplitHostAndPort) {
  const struct {
    const char* in;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"db.example:5432", "db.example", 5432},
      {"[::1]:5432", "::1", 5432},
      {"[::1:5432", "::1", 5432},
      {"db:0", "db", 0},
      {"db:", "", 0},
      {":5432", "", 0},
      {"db", "", 0},
      {"[]:5432", "", 0},
      {"[a]b]:1", "", 0},
      {"db:65536", "", 0},
      {"d!b:1", "", 0},
  };
  for (const auto& c : cases) {
    auto [host, port] = SplitHostAndPort(c.in);
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

// An empty ip means the input is refused, and its port is then not checked.
TEST(BindStr, ParseBinding) {
  const struct {
    const char* in;
    std::vector<uint8_t> ip;  // empty: refused
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:5432", {127, 0, 0, 1}, 5432},
      {"[::1]:6543", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 6543},
      {"[::ffff:10.0.0.1]:5432", {10, 0, 0, 1}, 5432},
      {"127.0.0.1:0", {}, 0},
      {"127.0.0.1:65536", {}, 0},
      {"127.0.0.1:54x", {}, 0},
      {"127.0.0.1", {}, 0},
      {"[::1]5432", {}, 0},
      {"0:5432", {}, 0},
      {"localhost:5432", {}, 0},
      {"", {}, 0},
  };
  for (const auto& c : cases) {
    const auto r = ParseBinding(c.in);
    if (c.ip.empty()) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    // Bytes must be the 4-byte form for the mapped input, which shows that ParseBinding applies
    // To4.
    EXPECT_EQ(r->first.Bytes(), c.ip) << c.in;
    EXPECT_EQ(r->second, c.port) << c.in;
  }
}

// A zone suffix such as "%eth0" is refused, and uppercase input comes back as lowercase text.
TEST(BindStr, GetIP) {
  EXPECT_EQ(GetIP("10.0.0.1")->Len(), 4u);
  EXPECT_EQ(GetIP("[::ffff:10.0.0.1]")->Len(), 4u);
  EXPECT_EQ(GetIP("::1")->Len(), 16u);
  EXPECT_FALSE(GetIP("1"));
  EXPECT_FALSE(GetIP("[::1"));
  EXPECT_FALSE(GetIP("fe80::1%eth0"));
  EXPECT_EQ(GetIPStr("[FE80::0:1]"), "fe80::1");
  EXPECT_EQ(GetIPStr("nope"), "");
}

// The localhost results depend on the machine, so only membership is checked and other addresses
// may also appear.
TEST(BindStr, SystemResolverOnLiteralAndLocalhost) {
  EXPECT_EQ(GetOrResolveBindStr("127.0.0.1:1"), std::vector<std::string>{"127.0.0.1:1"});
  auto local = GetOrResolveBindStr("localhost:5432");
  EXPECT_NE(std::find(local.begin(), local.end(), "127.0.0.1:5432"), local.end());
}

}  // namespace
}  // namespace zr::wirenet
