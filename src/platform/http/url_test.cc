#include "platform/http/url.h"

#include <gtest/gtest.h>

namespace zr::platform::http {
namespace {

TEST(ParseURL, Table) {
  struct Case {
    std::string raw;
    std::string scheme, user, host, hostname, port, path, query;
    std::optional<std::string> password;
    std::string error = "";
  };
  const Case cases[] = {
      {"https://api.example:8443/v2/x?a=1#frag", "https", "", "api.example:8443", "api.example", "8443", "/v2/x", "a=1",
       std::nullopt},
      {"HTTP://u:p%40ss@h/", "http", "u", "h", "h", "", "/", "", "p@ss"},
      {"socks5://u@[::1]:1080", "socks5", "u", "[::1]:1080", "::1", "1080", "", "", std::nullopt},
      {"socks5://user:pw@h:x", "", "", "", "", "", "", "", std::nullopt,
       "parse \"socks5://user:xxxxx@h:x\": invalid port \":x\" after host"},
      {"http://a b/", "", "", "", "", "", "", "", std::nullopt,
       "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://[::1/", "", "", "", "", "", "", "", std::nullopt, "parse \"http://[::1/\": missing ']' in host"},
      {"://x", "", "", "", "", "", "", "", std::nullopt, "parse \"://x\": missing protocol scheme"},
      {"http://h/\x01", "", "", "", "", "", "", "", std::nullopt,
       "parse \"http://h/\\x01\": net/url: invalid control character in URL"},
      {"http://h/%zz", "", "", "", "", "", "", "", std::nullopt, "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    if (!c.error.empty()) {
      ASSERT_FALSE(u.has_value());
      EXPECT_EQ(u.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->Username, c.user);
    EXPECT_EQ(u->Password, c.password);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawQuery, c.query);
  }
}

TEST(ParseURL, RedactedNeverShowsThePassword) {
  auto u = ParseURL("http://joe:s3cret@proxy:3128");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Redacted(), "http://joe:xxxxx@proxy:3128");
  EXPECT_EQ(u->String(), "http://joe:s3cret@proxy:3128");
  EXPECT_EQ(ParseURL("http://joe@proxy")->Redacted(), "http://joe@proxy");
  EXPECT_EQ(RedactURLText("http://a:b:c@h:zz/p@q"), "http://a:xxxxx@h:zz/p@q");
  EXPECT_EQ(RedactURLText("sockshost:1080"), "sockshost:1080");
  EXPECT_EQ(RedactURLText("http://h:1/x"), "http://h:1/x");
}

}  // namespace
}  // namespace zr::platform::http
