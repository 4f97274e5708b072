/*
 * Table tests for the proxy dialers, run without a real proxy or network. FromURL and
 * FromEnvironment are checked by the concrete type and address of the dialer they return. PerHost
 * routing is checked through two Named dialers whose dial errors name the one chosen.
 * EnvProxyConfig is checked by the redacted proxy URL it picks for each request, and ParseCIDR by
 * the networks it accepts and rejects.
 */
#include "wirenet/proxy/proxy.h"

#include <gtest/gtest.h>

#include "testing/env.h"

namespace zr::wirenet::proxy {
namespace {

using platform::http::ParseURL;

// Records where a dial went.
class Named final : public Dialer {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  using Dialer::Dial;
  Result<Conn> Dial(const std::string&, const std::string& address, Deadline) override {
    last = name_ + " " + address;
    return Err(last);
  }
  // The text of the latest dial; each call overwrites it.
  std::string last;

 private:
  std::string name_;
};

TEST(FromURL, Table) {
  struct Case {
    std::string url;
    std::string addr;  // the SOCKS5 proxy's address, or
    std::string error;
    std::string user = "";
  };
  const Case cases[] = {
      {"socks5://proxy.example:1081", "proxy.example:1081", ""},
      {"socks://proxy.example", "proxy.example:1080", ""},
      {"socks5://u:p@10.0.0.1", "10.0.0.1:1080", "", "u"},
      {"socks5://[::1]:9050", "[::1]:9050", ""},
      {"socks5://h:0", "", "proxy: invalid port in h:0"},
      {"socks5://h:65536", "", "proxy: invalid port in h:65536"},
      {"socks5://h:1:2", "", "proxy: invalid Host h:1:2:1080"},
      {"http://h:3128", "", "proxy: unknown scheme: http"},
      {"socks5:///nohost", "", "proxy: invalid URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    // Direct() is only stored as the forward dialer; nothing is dialed, since only the returned
    // dialer's fields are checked.
    auto d = FromURL(&*u, Direct());
    if (!c.error.empty()) {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    // FromURL returns the base Dialer type, so the cast both proves the result is a Socks5 and
    // gives access to Addr and User.
    auto* s = dynamic_cast<Socks5*>(d->get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Addr(), c.addr);
    EXPECT_EQ(s->User(), c.user);
  }
  // A null URL fails with the same text as a URL without a host.
  EXPECT_EQ(FromURL(nullptr, Direct()).error().Text(), "proxy: invalid URL");
}

TEST(PerHost, BypassList) {
  auto def = std::make_shared<Named>("proxy");
  auto bypass = std::make_shared<Named>("direct");
  PerHost p(def, bypass);
  p.AddFromString("10.0.0.0/8, *.corp., db1,, 192.168.1.7 ,fd00::/8, bad/99, 172.16.0.0/012");
  // Host entries match whole names and case-sensitively (DB1 and db10 go to the proxy), while the
  // "*.corp." entry matches corp itself and names under it, but not notcorp.
  const std::pair<const char*, const char*> cases[] = {
      {"10.1.2.3", "direct"},    {"11.0.0.1", "proxy"},    {"a.corp", "direct"},  {"x.y.corp", "direct"},
      {"corp", "direct"},        {"db1", "direct"},        {"DB1", "proxy"},      {"db10", "proxy"},
      {"192.168.1.7", "direct"}, {"192.168.1.8", "proxy"}, {"fd00::1", "direct"}, {"notcorp", "proxy"},
      {"172.31.0.1", "direct"},  {"172.32.0.1", "proxy"},
  };
  for (const auto& [host, want] : cases) {
    SCOPED_TRACE(host);
    // JoinHostPort brackets IPv6 hosts, so fd00::1 is dialed as "[fd00::1]:443".
    auto r = p.Dial("tcp", platform::net::JoinHostPort(host, "443"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), std::string(want) + " " + platform::net::JoinHostPort(host, "443"));
  }
  // An address entry bypasses only destinations written as that address.
  PerHost byIP(def, bypass);
  byIP.AddFromString("127.0.0.1");
  EXPECT_EQ(byIP.Dial("tcp", "localhost:80").error().Text(), "proxy localhost:80");
  // An address without a port fails before either dialer is called, so the error is the split
  // error rather than a Named record.
  EXPECT_EQ(byIP.Dial("tcp", "nocolon").error().Text(), "address nocolon: missing port in address");
}

TEST(FromEnvironment, VariableOrder) {
  using E = std::map<std::string, std::optional<std::string>>;
  struct Case {
    const char* name;
    E env;
    std::string addr;  // "" when the direct dialer is returned
    bool perHost = false;
  };
  // Every variable FromEnvironment reads, marked unset; with() starts from this so that values in
  // the test process's own environment cannot decide a case.
  const E none = {{"SOCKS_SERVER", std::nullopt},
                  {"ALL_PROXY", std::nullopt},
                  {"all_proxy", std::nullopt},
                  {"NO_PROXY", std::nullopt},
                  {"no_proxy", std::nullopt}};
  auto with = [&](E changes) {
    E e = none;
    for (auto& [k, v] : changes) e[k] = v;
    return e;
  };
  // Cases show the order SOCKS_SERVER, ALL_PROXY, all_proxy; a value without a scheme taken as a
  // SOCKS5 address; http and unparsable values skipped for the next variable; and, with no usable
  // value, Direct() itself.
  const Case cases[] = {
      {"none set", none, ""},
      {"SOCKS_SERVER without scheme", with({{"SOCKS_SERVER", "sockshost:1085"}}), "sockshost:1085"},
      {"SOCKS_SERVER first", with({{"SOCKS_SERVER", "socks5://a:1"}, {"ALL_PROXY", "socks5://b:2"}}), "a:1"},
      {"ALL_PROXY http passed over", with({{"ALL_PROXY", "http://b:2"}, {"all_proxy", "socks5://c:3"}}), "c:3"},
      {"unparsable passed over", with({{"SOCKS_SERVER", "socks5://a b"}, {"ALL_PROXY", "b:2"}}), "b:2"},
      {"only http", with({{"ALL_PROXY", "http://b:2"}}), ""},
      {"NO_PROXY", with({{"SOCKS_SERVER", "a:1"}, {"NO_PROXY", "db1"}}), "", true},
      {"no_proxy", with({{"SOCKS_SERVER", "a:1"}, {"no_proxy", "db1"}}), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zr::testing::ScopedEnv env(c.env);
    auto d = FromEnvironment();
    // With NO_PROXY or no_proxy set, the SOCKS5 dialer comes wrapped in a PerHost, so only the
    // type is checked.
    if (c.perHost) {
      EXPECT_NE(dynamic_cast<PerHost*>(d.get()), nullptr);
    } else if (c.addr.empty()) {
      // Pointer equality: the shared package-wide dialer must be returned, not a new one.
      EXPECT_EQ(d, Direct());
    } else {
      auto* s = dynamic_cast<Socks5*>(d.get());
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->Addr(), c.addr);
    }
  }
}

TEST(EnvProxyConfig, Rules) {
  EnvProxyConfig cfg("http://hp:3128", "https://user:pw@sp:3129",
                     "10.0.0.0/8, .zone.example, exact.example:8443, 192.168.0.9, 172.16.0.0/012", false);
  struct Case {
    const char* url;
    std::string proxy;  // redacted proxy URL, "" direct
  };
  // Loopback destinations go direct although NO_PROXY does not list them; ".zone.example" matches
  // names under it but not zone.example; "exact.example:8443" matches only that port, on the host
  // and its subdomains; a scheme other than http or https gets no proxy.
  const Case cases[] = {
      {"http://svc.example/x", "http://hp:3128"},
      {"https://svc.example/x", "https://user:xxxxx@sp:3129"},
      {"https://127.0.0.1:8443/", ""},
      {"https://localhost/", ""},
      {"https://[::1]:99/", ""},
      {"https://10.2.3.4/", ""},
      {"https://a.zone.example/", ""},
      {"https://zone.example/", "https://user:xxxxx@sp:3129"},
      {"https://exact.example:8443/", ""},
      {"https://exact.example/", "https://user:xxxxx@sp:3129"},
      {"https://sub.exact.example:8443/", ""},
      {"https://192.168.0.9/", ""},
      {"https://172.31.0.1/", ""},
      {"https://172.32.0.1/", "https://user:xxxxx@sp:3129"},
      {"ftp://x/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u.has_value());
    auto p = cfg.ProxyForURL(*u);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    // Redacted shows the password as "xxxxx", so the https proxy's credentials never appear in the
    // expected text.
    EXPECT_EQ(*p ? (*p)->Redacted() : "", c.proxy);
  }
  // "*" in NO_PROXY sends every request direct.
  EnvProxyConfig all("", "sp:1", "*", false);
  EXPECT_FALSE(*all.ProxyForURL(*ParseURL("https://x.example/")));
  // A proxy without a scheme is taken as http.
  EnvProxyConfig bare("", "sp:1", "", false);
  EXPECT_EQ((*bare.ProxyForURL(*ParseURL("https://x.example/")))->String(), "http://sp:1");
  // A proxy text that does not parse never shows its password.
  EnvProxyConfig bad("", "http://user:secretpw@h%zz:1", "", false);
  auto e = bad.ProxyForURL(*ParseURL("https://x.example/"));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text().find("secretpw"), std::string::npos) << e.error().Text();
  // The rest of the proxy text stays in the error; only the password is replaced.
  EXPECT_NE(e.error().Text().find("user:xxxxx@h%zz:1"), std::string::npos) << e.error().Text();
  // Nor does one with a scheme that is read again as a host name.
  EnvProxyConfig scheme("", "http://u:secretpw@h:port", "", false);
  e = scheme.ProxyForURL(*ParseURL("https://x.example/"));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text().find("secretpw"), std::string::npos) << e.error().Text();
  EnvProxyConfig ftp("", "ftp://u:secretpw@h:21", "", false);
  e = ftp.ProxyForURL(*ParseURL("https://x.example/"));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "invalid proxy address \"ftp://u:xxxxx@h:21\": unknown scheme \"ftp\"");
  // With cgi set, an http request that would use HTTP_PROXY fails rather than yielding a URL or
  // none.
  EnvProxyConfig cgi("http://hp:1", "", "", true);
  EXPECT_FALSE(cgi.ProxyForURL(*ParseURL("http://x.example/")).has_value());
}

TEST(ParseCIDR, Networks) {
  auto n = ParseCIDR("10.20.30.40/16");
  ASSERT_TRUE(n.has_value());
  // The address is masked to its prefix: /16 keeps 10.20 and zeroes the last two bytes.
  EXPECT_EQ(n->ip.String(), "10.20.0.0");
  EXPECT_TRUE(n->Contains(*platform::net::ParseIP("10.20.255.1")));
  EXPECT_FALSE(n->Contains(*platform::net::ParseIP("10.21.0.1")));
  // An IPv6 address is never inside an IPv4 network.
  EXPECT_FALSE(n->Contains(*platform::net::ParseIP("::1")));
  // Rejected: prefixes past 32 or 128, no prefix, a non-address, a sign, a trailing space, a
  // zero-padded 33, and a leading zero in an IPv4 octet.
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0", "x/8", "10.0.0.0/", "::/129", "10.0.0.0/+8", "10.0.0.0/8 ",
                          "10.0.0.0/00000000000000000000033", "010.0.0.0/8"})
    EXPECT_FALSE(ParseCIDR(bad).has_value()) << bad;
  // Leading zeros in the prefix length are read as Go reads them.
  for (const auto& [text, bits] : std::vector<std::pair<const char*, int>>{
           {"10.0.0.0/08", 8}, {"10.0.0.0/0008", 8}, {"10.0.0.0/00", 0}, {"fd00::/0064", 64}}) {
    auto z = ParseCIDR(text);
    ASSERT_TRUE(z.has_value()) << text;
    EXPECT_EQ(z->bits, bits) << text;
  }
}

}  // namespace
}  // namespace zr::wirenet::proxy
