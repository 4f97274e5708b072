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
  // The user information runs to the last "@": the password may hold "/", "?", "#" or "@".
  EXPECT_EQ(RedactURLText("http://a:b:c@h:zz/p@q"), "http://a:xxxxx@q");
  EXPECT_EQ(RedactURLText("http://u:pa/s?s#w@rd@proxy:3128/x"), "http://u:xxxxx@proxy:3128/x");
  EXPECT_EQ(RedactURLText("u:pa/ss@proxy:3128"), "u:xxxxx@proxy:3128");
  EXPECT_EQ(RedactURLText("sockshost:1080"), "sockshost:1080");
  EXPECT_EQ(RedactURLText("http://h:1/x"), "http://h:1/x");
  EXPECT_EQ(RedactURLText("http://joe@h/x:y"), "http://joe@h/x:y");
}

// A password that holds what ends the user information in a URL, or a bad escape, is never
// quoted by an error, nor read as the host.
TEST(ParseURL, PasswordOutOfPlaceNeverShown) {
  const std::string refused = "parse \"http://user:xxxxx@proxy:3128\": net/url: invalid userinfo";
  struct Case {
    std::string raw;
    std::string parseError;  // of ParseURL; "" when it parses
  } cases[] = {
      {"http://user:Kq7/Zw9@proxy:3128", refused},
      {"http://user:Kq7?Zw9@proxy:3128", refused},
      {"http://user:Kq7#Zw9@proxy:3128", refused},
      {"http://user:Kq7%zzZw9@proxy:3128", refused},
      {"http://user:Kq7%Zw9@proxy:3128", refused},
      // Parses, with "user:123" as the host and the rest of the password as the path.
      {"http://user:123/456@proxy:3128", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    if (c.parseError.empty()) {
      EXPECT_TRUE(u.has_value());
    } else {
      ASSERT_FALSE(u.has_value());
      EXPECT_EQ(u.error().Text(), c.parseError);
    }
    auto cu = ParseCredentialURL(c.raw);
    ASSERT_FALSE(cu.has_value());
    EXPECT_EQ(cu.error().Text(), refused);
  }
  // An "@" in the password parses: the last "@" ends the user information.
  auto at = ParseCredentialURL("http://user:Kq7@Zw9@proxy:3128");
  ASSERT_TRUE(at.has_value()) << at.error().Text();
  EXPECT_EQ(at->Password, "Kq7@Zw9");
  EXPECT_EQ(at->Redacted(), "http://user:xxxxx@proxy:3128");
}

}  // namespace
}  // namespace zr::platform::http
