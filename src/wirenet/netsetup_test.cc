#include "wirenet/netsetup.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "api-client/client.h"
#include "platform/http/testing_fake.h"
#include "testing/env.h"
#include "testing/log_lines.h"
#include "testing/postgres.h"
#include "wirenet/proxy/testing_socks.h"

namespace zr::wirenet {
namespace {

namespace http = platform::http;
using http::testing::Certs;
using http::testing::FakeService;
using Env = std::map<std::string, std::optional<std::string>>;

const Env kNoProxyVars = {{"SOCKS_SERVER", std::nullopt}, {"ALL_PROXY", std::nullopt},  {"all_proxy", std::nullopt},
                          {"HTTP_PROXY", std::nullopt},   {"http_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                          {"https_proxy", std::nullopt},  {"NO_PROXY", std::nullopt},   {"no_proxy", std::nullopt}};

Env With(Env base, const Env& changes) {
  for (const auto& [k, v] : changes) base[k] = v;
  return base;
}

TEST(NetSetup, ProxyURIs) {
  zr::testing::ScopedEnv env(kNoProxyVars);
  struct Case {
    std::string uri;
    std::string error;
    std::string proxyFor;  // the proxy of a request to https://api.example/, "" none
  };
  const Case cases[] = {
      {"", "", ""},
      {"auto", "", ""},
      {"http://proxy.example:3128", "", "http://proxy.example:3128"},
      {"https://u:pw@proxy.example:3129", "", "https://u:xxxxx@proxy.example:3129"},
      {"socks5://127.0.0.1", "", ""},
      {"socks5://h:0", "proxy: invalid port in h:0", ""},
      {"ftp://h:21", "unknown scheme ftp", ""},
      {"http://user:topsecret@h:badport", "parse \"http://user:xxxxx@h:badport\": invalid port \":badport\" after host",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto cfg = TransportConfig(c.uri, false, false);
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    std::string got;
    if (cfg->Proxy) {
      auto route = cfg->Proxy(*http::ParseURL("https://api.example/v2/events"));
      ASSERT_TRUE(route.has_value());
      if (route->Proxy) got = route->Proxy->Redacted();
      // Link-local addresses go direct.
      auto meta = cfg->Proxy(*http::ParseURL("http://169.254.169.254/latest"));
      ASSERT_TRUE(meta.has_value());
      EXPECT_FALSE(meta->Proxy.has_value());
    }
    EXPECT_EQ(got, c.proxyFor);
  }
  // A SOCKS5 URL without a port reaches the proxy on 1080.
  auto socks = TransportConfig("socks5://127.0.0.1", false, false);
  auto fd = socks->Dial("tcp", "api.example:443", http::kNoDeadline);
  ASSERT_FALSE(fd.has_value());
  EXPECT_NE(fd.error().Text().find("127.0.0.1:1080"), std::string::npos) << fd.error().Text();
}

TEST(NetSetup, SocksURIPassesEveryConnectionThroughTheHandshake) {
  using proxy::testing::After;
  using proxy::testing::ScriptedSocks;
  ScriptedSocks server({{3, std::string("\x05\x00", 2)}}, After::kClose);
  auto cfg = TransportConfig("socks5://" + server.Addr(), false, false);
  ASSERT_TRUE(cfg.has_value());
  auto fd = cfg->Dial("tcp", "api.example:443", std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(server.Got(), std::string("\x05\x01\x00\x05\x01\x00\x03\x0b", 8) + "api.example\x01\xbb");
}

TEST(NetSetup, FailureKeepsTheOldTransport) {
  ASSERT_TRUE(NetSetup("", false, false).has_value());
  auto t = http::DefaultTransport();
  auto c = http::DefaultClient();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(c->Timeout, kClientTimeout);
  EXPECT_FALSE(NetSetup("ftp://x", false, false).has_value());
  EXPECT_FALSE(NetSetup("socks5://h:99999", false, false).has_value());
  EXPECT_EQ(http::DefaultTransport(), t);
  EXPECT_EQ(http::DefaultClient(), c);
  ASSERT_TRUE(NetSetup("", false, false).has_value());
  EXPECT_NE(http::DefaultTransport(), t);
}

TEST(NetSetup, Roots) {
  const Certs& certs = Certs::Get();
  ASSERT_TRUE(certs.ok);
  struct Case {
    const char* name;
    std::string cert, key;
    Env env;
    bool override, skip, ok;
  };
  const Env caFile = {{"SSL_CERT_FILE", certs.ca}, {"SSL_CERT_DIR", "/nonexistent"}};
  const Env caDir = {{"SSL_CERT_FILE", "/nonexistent"}, {"SSL_CERT_DIR", certs.hashedDir}};
  const Case cases[] = {
      {"system roots from SSL_CERT_FILE", certs.server, certs.serverKey, caFile, false, false, true},
      {"system roots from SSL_CERT_DIR", certs.server, certs.serverKey, caDir, false, false, true},
      {"system roots without the test CA", certs.server, certs.serverKey, {}, false, false, false},
      {"carried roots only", certs.server, certs.serverKey, caFile, true, false, false},
      {"another name", certs.other, certs.otherKey, caFile, false, false, false},
      {"self-signed, wrong name", certs.self, certs.selfKey, caFile, false, false, false},
      {"self-signed, skipped", certs.self, certs.selfKey, caFile, false, true, true},
      {"self-signed, carried roots and skipped", certs.self, certs.selfKey, caFile, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zr::testing::ScopedEnv env(With(kNoProxyVars, c.env));
    FakeService fake(true, c.cert, c.key);
    ASSERT_TRUE(NetSetup("", c.override, c.skip).has_value());
    api_client::SetAPIBaseURI(fake.Base());
    auto r = api_client::NewClient("t")->makeRequest("POST", "/events", {}, "{}", nullptr);
    EXPECT_EQ(!r.Err.has_value(), c.ok) << (r.Err ? r.Err->Text() : "no error");
    EXPECT_EQ(fake.Records().size(), c.ok ? 1u : 0u);
  }
  // The carried set is Debian's public roots.
  EXPECT_NE(CarriedRoots().find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_GT(CarriedRoots().size(), 100000u);
}

// A proxy password holding "/", "?", "#" or a bad "%" escape is in no error, whether the proxy
// comes from proxy-uri or, under auto, from HTTPS_PROXY on every call.
TEST(NetSetup, ProxyPasswordInNoError) {
  ASSERT_TRUE(Certs::Get().ok);
  FakeService fake;
  api_client::SetAPIBaseURI("https://api.never-resolved.invalid:" + std::to_string(fake.Port()));
  const std::string pieces[] = {"Kq7", "Zw9", "user:7351", "/8642"};
  for (const std::string proxy : {"http://user:Kq7/Zw9@proxy.invalid:3128", "http://user:Kq7?Zw9@proxy.invalid:3128",
                                  "http://user:Kq7#Zw9@proxy.invalid:3128", "http://user:Kq7%zzZw9@proxy.invalid:3128",
                                  "http://user:Kq7%Zw9@proxy.invalid:3128", "user:Kq7/Zw9@proxy.invalid:3128",
                                  "http://user:7351/8642@proxy.invalid:3128", "user:7351/8642@proxy.invalid:3128"}) {
    SCOPED_TRACE(proxy);
    std::vector<std::string> errors;
    if (auto cfg = TransportConfig(proxy, false, false); !cfg) errors.push_back(cfg.error().Text());
    zr::testing::ScopedEnv env(With(kNoProxyVars, {{"HTTPS_PROXY", proxy}}));
    ASSERT_TRUE(NetSetup("auto", false, false).has_value());
    auto r = api_client::NewClient("t")->makeRequest("POST", "/events", {}, "{}", nullptr);
    ASSERT_TRUE(r.Err.has_value());
    errors.push_back(r.Err->Text());
    for (const auto& e : errors)
      for (const auto& p : pieces) EXPECT_EQ(e.find(p), std::string::npos) << e;
  }
}

TEST(NetSetup, ProxyVariablesReadOnlyUnderAuto) {
  ASSERT_TRUE(Certs::Get().ok);
  FakeService fake;
  const std::string dead = "127.0.0.1:" + std::to_string(zr::testing::FreePort());
  zr::testing::ScopedEnv env(With(kNoProxyVars, {{"SSL_CERT_FILE", Certs::Get().ca},
                                                 {"HTTPS_PROXY", "http://" + dead},
                                                 {"https_proxy", "http://" + dead},
                                                 {"ALL_PROXY", "http://" + dead},
                                                 {"HTTP_PROXY", "http://" + dead}}));
  api_client::SetAPIBaseURI(fake.Base());
  for (const char* uri : {"", "auto"}) {
    SCOPED_TRACE(uri);
    // Not even libcurl reads them: "" goes direct, and under auto a loopback address goes direct.
    ASSERT_TRUE(NetSetup(uri, false, false).has_value());
    auto r = api_client::NewClient("t")->makeRequest("POST", "/events", {}, "{}", nullptr);
    EXPECT_FALSE(r.Err.has_value()) << r.Err->Text();
  }
  // Under auto, a name goes to HTTPS_PROXY.
  ASSERT_TRUE(NetSetup("auto", false, false).has_value());
  api_client::SetAPIBaseURI("https://api.never-resolved.invalid:" + std::to_string(fake.Port()));
  auto r = api_client::NewClient("t")->makeRequest("POST", "/events", {}, "{}", nullptr);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_NE(r.Err->Text().find("proxyconnect tcp: dial tcp " + dead), std::string::npos) << r.Err->Text();
}

TEST(NetSetup, UnusableProxyVariableIsRefusedAndNamedOnce) {
  struct Case {
    Env env;
    std::string variable;  // "" when nothing is refused
    std::string url;       // a request the variable would carry
  };
  const std::string https = "https://api.example/v2/events", http = "http://api.example/v2/events";
  const Case cases[] = {
      {{{"HTTPS_PROXY", "http://user:secretpw@h%zz:1"}}, "HTTPS_PROXY", https},
      {{{"https_proxy", "ftp://user:secretpw@h:21"}}, "https_proxy", https},
      {{{"HTTP_PROXY", "http://user:secretpw@h:port"}, {"http_proxy", "http://fine:1"}}, "HTTP_PROXY", http},
      {{{"http_proxy", "http://user:secretpw@h%zz:1"}}, "http_proxy", http},
      {{{"HTTPS_PROXY", "http://user:secretpw@proxy.example:3128"}}, "", https},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    zr::testing::ScopedEnv env(With(kNoProxyVars, c.env));
    zr::testing::LogLines logs(log::WARN);
    auto cfg = TransportConfig("auto", false, false);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    const auto warns = logs.Texts("WARN");
    for (const auto& w : warns) EXPECT_EQ(w.find("secretpw"), std::string::npos) << w;
    if (c.variable.empty()) {
      EXPECT_TRUE(warns.empty());
      continue;
    }
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].rfind("Proxy variable " + c.variable + " is not usable, requests through it fail: ", 0), 0u)
        << warns[0];
    // Requests that the variable would carry are refused, not sent direct; nothing more is logged.
    for (int i = 0; i < 2; i++) {
      auto route = cfg->Proxy(*http::ParseURL(c.url));
      ASSERT_FALSE(route.has_value());
      EXPECT_EQ(route.error().Text().find("secretpw"), std::string::npos) << route.error().Text();
    }
    EXPECT_EQ(logs.Texts("WARN").size(), 1u);
  }
}

TEST(Dial, KeepAliveAndDebugLine) {
  FakeService fake(false);
  auto c = Dial(std::nullopt, "tcp", "127.0.0.1:" + std::to_string(fake.Port()), kDialTimeout, ReadWriteTimeout());
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  int on = 0, idle = 0, intvl = 0;
  socklen_t l = sizeof(int);
  getsockopt(c->Fd(), SOL_SOCKET, SO_KEEPALIVE, &on, &l);
  getsockopt(c->Fd(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &l);
  getsockopt(c->Fd(), IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &l);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 23);
  EXPECT_EQ(intvl, 23);

  zr::testing::LogLines logs(log::DEBUG);
  const std::string addr = "127.0.0.1:" + std::to_string(zr::testing::FreePort());
  auto bad = Dial(std::nullopt, "tcp", addr, kDialTimeout, ReadWriteTimeout());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(
      logs.Has("Dial(false, tcp, " + addr + ", 30s, 0s) failed: dial tcp " + addr + ": connect: connection refused"))
      << (logs.Lines().empty() ? "" : logs.Lines().back());
}

}  // namespace
}  // namespace zr::wirenet
