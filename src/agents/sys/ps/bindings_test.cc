/*
 * Checks ParseBindings with and without resolution against a fake resolver, including malformed
 * namespace wrappers. It also checks RequiresIPv6, and checks Equal and Contains on null and
 * non-null values.
 */
#include "agents/sys/ps/bindings.h"

#include <gtest/gtest.h>

namespace zr::agents::sys::ps {
namespace {

using platform::net::IP;
using platform::net::IPv4;

Result<std::vector<IP>> Resolve(const std::string& host) {
  if (host == "db.example") return std::vector<IP>{*platform::net::ParseIP("::1"), IPv4(10, 0, 0, 9)};
  return Err("lookup " + host + ": no such host");
}

TEST(Bindings, Parse) {
  // Each case gives the input, whether to resolve, and the expected printed text, namespace, and
  // binds. A null text means parsing must fail.
  const struct {
    const char* in;
    bool resolve;
    const char* text;  // nullptr: no value
    const char* ns;
    const char* binds;
  } cases[] = {
      {"db@(10.0.0.1:5432)", false, "db@(10.0.0.1:5432)", "db", "10.0.0.1:5432"},
      {"HN=0123456789ab@(0.0.0.0:5432,[::]:5432)", false, "HN=0123456789ab@(0.0.0.0:5432,[::]:5432)", "HN=0123456789ab",
       "0.0.0.0:5432,[::]:5432"},
      {"10.0.0.2:5432,10.0.0.1:5432,10.0.0.2:5432", false, "10.0.0.2:5432,10.0.0.1:5432,10.0.0.2:5432", "",
       "10.0.0.2:5432,10.0.0.1:5432,10.0.0.2:5432"},
      {"0:5432,::1:5433", false, "[::]:5432,[::1]:5433", "", "[::]:5432,[::1]:5433"},
      {"db.example:5432", true, "10.0.0.9:5432,[::1]:5432", "", "10.0.0.9:5432,[::1]:5432"},
      {"[::1]:1,10.0.0.1:1", true, "10.0.0.1:1,[::1]:1", "", "10.0.0.1:1,[::1]:1"},
      {"db.example:5432", false, nullptr, "", ""},
      {"@(10.0.0.1:5432)", false, nullptr, "", ""},
      {"db@()", false, nullptr, "", ""},
      {"db@)", false, nullptr, "", ""},
      {"db@(10.0.0.1:5432", false, nullptr, "", ""},
      {"a@(b@(10.0.0.1:5432))", false, nullptr, "", ""},
      {"db@10.0.0.1:5432", false, nullptr, "", ""},
      {"10.0.0.1:5432,", false, nullptr, "", ""},
      {"10.0.0.1:5432,nope", true, nullptr, "", ""},
      {"", false, nullptr, "", ""},
  };
  // Every case goes through the resolver overload, so the resolve=false cases show that the
  // resolver is ignored without resolve. "db.example:5432" then fails to normalise.
  for (const auto& c : cases) {
    // The plain function is passed where a wirenet::Resolver is expected.
    auto b = ParseBindings(c.in, c.resolve, Resolve);
    if (c.text == nullptr) {
      EXPECT_EQ(b, nullptr) << c.in;
      continue;
    }
    ASSERT_NE(b, nullptr) << c.in;
    EXPECT_EQ(b->String(), c.text);
    EXPECT_EQ(b->GetNamespace(), c.ns);
    EXPECT_EQ(b->GetBinds(), c.binds);
  }
}

TEST(Bindings, RequiresIPv6) {
  // No resolution here, so one bracketed bind is enough to report IPv6.
  EXPECT_TRUE(ParseBindings("10.0.0.1:1,[::1]:1", false)->RequiresIPv6());
  EXPECT_FALSE(ParseBindings("10.0.0.1:1,10.0.0.2:1", false)->RequiresIPv6());
}

TEST(Bindings, EqualAndContains) {
  // The receiver for most cases: three binds in namespace "n".
  const BindingsPtr abc = NewBindings({"a", "b", "c"}, "n");
  const struct {
    BindingsPtr receiver, other;
    bool contains;
  } cases[] = {
      {abc, NewBindings({"a", "c"}, "n"), true},
      {abc, NewBindings({"a", "c"}, "m"), false},
      {abc, NewBindings({"a", "d"}, "n"), false},
      {abc, NewBindings({"a", "b", "c"}, "n"), true},
      {abc, NewBindings({"c", "b", "a"}, "n"), false},
      {NewBindings({"a", "b"}, ""), NewBindings({"b", "a"}, ""), false},
      {NewBindings({"a"}, ""), NewBindings({"a", "b"}, ""), false},
      {NewBindings({"ab", "c"}, ""), NewBindings({"a"}, ""), false},
      {nullptr, nullptr, true},
      {abc, nullptr, false},
      {nullptr, abc, false},
  };
  // Failures print both sides, and String prints a null as the empty text.
  for (const auto& c : cases) {
    EXPECT_EQ(Contains(c.receiver, c.other), c.contains) << String(c.receiver) << " / " << String(c.other);
  }
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(abc, nullptr));
  // Separately built values with the same namespace and binds are Equal, because only their texts
  // are compared.
  EXPECT_TRUE(Equal(abc, NewBindings({"a", "b", "c"}, "n")));
  EXPECT_EQ(String(nullptr), "");
}

}  // namespace
}  // namespace zr::agents::sys::ps
