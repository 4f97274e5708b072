#include "wirenet/proxy/proxy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/gofmt/gofmt.h"
#include "platform/net/resolve.h"
#include "platform/strconv/strconv.h"
#include "platform/strings/strings.h"
#include "platform/sync/guarded.h"
#include "platform/sync/lock.h"

namespace zr::wirenet::proxy {

using platform::net::IP;
using platform::net::ParseIP;
namespace strings = platform::strings;

namespace {

// A plain TCP dial, until the network set-up installs its own.
class PlainDialer final : public Dialer {
 public:
  using Dialer::Dial;
  Result<Conn> Dial(const std::string& network, const std::string& address, Deadline deadline) override {
    return DialTCP(network, address, std::chrono::nanoseconds::zero(), std::chrono::nanoseconds::zero(), deadline);
  }
};

platform::sync::Guarded<std::shared_ptr<Dialer>>& DirectSlot() {
  static platform::sync::Guarded<std::shared_ptr<Dialer>> d{std::make_shared<PlainDialer>()};
  return d;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string GetenvAny(const char* a, const char* b) {
  std::string v = Getenv(a);
  return v.empty() ? Getenv(b) : v;
}

}  // namespace

std::shared_ptr<Dialer> Direct() { return DirectSlot().Load(); }

void SetDirect(std::shared_ptr<Dialer> d) { DirectSlot().Store(std::move(d)); }

// ---- SOCKS5

Socks5::Socks5(std::string addr, std::optional<Auth> auth, std::shared_ptr<Dialer> forward)
    : addr_(std::move(addr)), forward_(std::move(forward)) {
  if (auth) {
    user_ = auth->User;
    password_ = auth->Password;
  }
}

Result<Conn> Socks5::Dial(const std::string& network, const std::string& address, Deadline deadline) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return Err("proxy: no support for SOCKS5 proxy connections of type " + network);
  auto c = forward_->Dial(network_, addr_, deadline);
  if (!c) return Err(c.error());
  Conn conn = std::move(*c);  // closed on every failure below
  const std::string& A = addr_;

  auto hp = platform::net::SplitHostPort(address);
  if (!hp) return Err(hp.error());
  const auto& [host, portText] = *hp;
  // strconv.Atoi: an optional sign, then decimal digits, as a 64-bit number.
  const auto atoi = platform::strconv::ParseInt(portText, 10, 64);
  if (!atoi) return Err("proxy: failed to parse port number: " + portText);
  if (*atoi < 1 || *atoi > 65535) return Err("proxy: port number out of range: " + portText);
  const int port = static_cast<int>(*atoi);

  std::string buf;
  buf += '\x05';
  const bool offeredAuth = !user_.empty() && user_.size() <= 255 && password_.size() <= 255;
  if (offeredAuth) {
    buf += std::string("\x02\x00\x02", 3);
  } else {
    buf += std::string("\x01\x00", 2);
  }
  if (auto w = conn.WriteAll(buf, deadline); !w)
    return Err("proxy: failed to write greeting to SOCKS5 proxy at " + A + ": " + w.error().Text());
  uint8_t b[4];
  if (auto r = conn.ReadFull(b, 2, deadline); !r)
    return Err("proxy: failed to read greeting from SOCKS5 proxy at " + A + ": " + r.error().Text());
  if (b[0] != 5) return Err("proxy: SOCKS5 proxy at " + A + " has unexpected version " + std::to_string(b[0]));
  // Only a method that was offered may be chosen: going on unauthenticated after a choice of
  // GSSAPI, or sending empty credentials that were never offered, would speak a protocol the proxy
  // does not expect.
  if (b[1] == 0xff || (b[1] != 0 && !(b[1] == 2 && offeredAuth)))
    return Err("proxy: SOCKS5 proxy at " + A + " requires authentication");
  if (b[1] == 2) {
    std::string a;
    a += '\x01';
    a += static_cast<char>(user_.size() & 0xff);
    a += user_;
    a += static_cast<char>(password_.size() & 0xff);
    a += password_;
    if (auto w = conn.WriteAll(a, deadline); !w)
      return Err("proxy: failed to write authentication request to SOCKS5 proxy at " + A + ": " + w.error().Text());
    if (auto r = conn.ReadFull(b, 2, deadline); !r)
      return Err("proxy: failed to read authentication reply from SOCKS5 proxy at " + A + ": " + r.error().Text());
    // The username/password subnegotiation has version 1.
    if (b[0] != 1) return Err("proxy: SOCKS5 proxy at " + A + " has unexpected version " + std::to_string(b[0]));
    if (b[1] != 0) return Err("proxy: SOCKS5 proxy at " + A + " rejected username/password");
  }

  std::string req("\x05\x01\x00", 3);
  if (auto ip = ParseIP(host)) {
    if (auto v4 = ip->To4()) {
      req += '\x01';
      req.append(reinterpret_cast<const char*>(v4->Bytes().data()), 4);
    } else {
      req += '\x04';
      auto v6 = ip->To16();
      req.append(reinterpret_cast<const char*>(v6->Bytes().data()), 16);
    }
  } else {
    if (host.size() > 255) return Err("proxy: destination hostname too long: " + host);
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  if (auto w = conn.WriteAll(req, deadline); !w)
    return Err("proxy: failed to write connect request to SOCKS5 proxy at " + A + ": " + w.error().Text());
  if (auto r = conn.ReadFull(b, 4, deadline); !r)
    return Err("proxy: failed to read connect reply from SOCKS5 proxy at " + A + ": " + r.error().Text());
  if (b[0] != 5) return Err("proxy: SOCKS5 proxy at " + A + " has unexpected version " + std::to_string(b[0]));
  static constexpr const char* kFailures[] = {"",
                                              "general failure",
                                              "connection forbidden",
                                              "network unreachable",
                                              "host unreachable",
                                              "connection refused",
                                              "TTL expired",
                                              "command not supported",
                                              "address type not supported"};
  std::string failure = b[1] < 9 ? kFailures[b[1]] : "unknown error";
  if (!failure.empty()) return Err("proxy: SOCKS5 proxy at " + A + " failed to connect: " + failure);
  size_t discard = 0;
  switch (b[3]) {
    case 1: discard = 4; break;
    case 4: discard = 16; break;
    case 3: {
      uint8_t n = 0;
      if (auto r = conn.ReadFull(&n, 1, deadline); !r)
        return Err("proxy: failed to read domain length from SOCKS5 proxy at " + A + ": " + r.error().Text());
      discard = n;
      break;
    }
    default: return Err("proxy: got unknown address type " + std::to_string(b[3]) + " from SOCKS5 proxy at " + A);
  }
  uint8_t bound[256];
  if (auto r = conn.ReadFull(bound, discard, deadline); !r)
    return Err("proxy: failed to read address from SOCKS5 proxy at " + A + ": " + r.error().Text());
  if (auto r = conn.ReadFull(bound, 2, deadline); !r)
    return Err("proxy: failed to read port from SOCKS5 proxy at " + A + ": " + r.error().Text());
  return conn;
}

// ---- networks and PerHost

bool IPNet::Contains(const IP& a) const {
  std::optional<IP> x = ip.Len() == 4 ? a.To4() : a.To16();
  if (!x || x->Len() != ip.Len()) return false;
  const auto& p = ip.Bytes();
  const auto& q = x->Bytes();
  int bits = this->bits;
  for (size_t i = 0; i < p.size() && bits > 0; i++, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((p[i] & mask) != (q[i] & mask)) return false;
  }
  return true;
}

std::optional<IPNet> ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  // Decimal digits, leading zeros allowed ("10.0.0.0/08" is a /8), as Go's network parser reads them.
  const auto parsed = platform::strconv::ParseUint(bits, 10, 8);
  if (!ip || !parsed) return std::nullopt;
  const int n = static_cast<int>(*parsed);
  bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  IP base = v4 ? *ip->To4() : *ip->To16();
  if (n > static_cast<int>(base.Len() * 8)) return std::nullopt;
  // The network's own address: host bits cleared.
  std::vector<uint8_t> b = base.Bytes();
  int left = n;
  for (auto& byte : b) {
    uint8_t mask = left >= 8 ? 0xff : left <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - left));
    byte &= mask;
    left -= 8;
  }
  return IPNet{IP(std::move(b)), n};
}

PerHost::PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
    : def_(std::move(def)), bypass_(std::move(bypass)) {}

Result<Dialer*> PerHost::DialerForRequest(const std::string& host) {
  if (auto ip = ParseIP(host)) {
    for (const auto& n : bypassNetworks_)
      if (n.Contains(*ip)) return bypass_.get();
    for (const auto& b : bypassIPs_)
      if (b.Equal(*ip)) return bypass_.get();
    return def_.get();
  }
  for (const auto& zone : bypassZones_) {
    if (host.size() >= zone.size() && host.compare(host.size() - zone.size(), zone.size(), zone) == 0)
      return bypass_.get();
    if (host == zone.substr(1)) return bypass_.get();
  }
  for (const auto& h : bypassHosts_)
    if (host == h) return bypass_.get();
  return def_.get();
}

Result<Conn> PerHost::Dial(const std::string& network, const std::string& address, Deadline deadline) {
  auto hp = platform::net::SplitHostPort(address);
  if (!hp) return Err(hp.error());
  auto d = DialerForRequest(hp->first);
  if (!d) return Err(d.error());
  return (*d)->Dial(network, address, deadline);
}

void PerHost::AddFromString(std::string_view list) {
  for (const auto raw : strings::Split(list, ",")) {
    std::string host(strings::TrimASCIISpace(raw));
    if (host.empty()) continue;
    if (host.find('/') != std::string::npos) {
      if (auto n = ParseCIDR(host)) AddNetwork(*n);
      continue;
    }
    if (auto ip = ParseIP(host)) {
      AddIP(*ip);
      continue;
    }
    if (host.rfind("*.", 0) == 0) {
      AddZone(host.substr(1));
      continue;
    }
    AddHost(host);
  }
}

void PerHost::AddNetwork(IPNet net) { bypassNetworks_.push_back(std::move(net)); }
void PerHost::AddIP(IP ip) { bypassIPs_.push_back(std::move(ip)); }
void PerHost::AddZone(std::string zone) {
  if (!zone.empty() && zone.back() == '.') zone.pop_back();
  if (zone.empty() || zone[0] != '.') zone = "." + zone;
  bypassZones_.push_back(std::move(zone));
}
void PerHost::AddHost(std::string host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  bypassHosts_.push_back(std::move(host));
}

// ---- choosing a proxy

Result<std::shared_ptr<Dialer>> FromURL(const URL* u, std::shared_ptr<Dialer> forward) {
  if (!u || u->Host.empty() || u->Scheme.empty()) return Err(std::string("proxy: invalid URL"));
  std::optional<Auth> auth;
  if (u->HasUser) auth = Auth{u->Username, u->Password.value_or("")};
  std::string host = u->Host;
  auto hp = platform::net::SplitHostPort(host);
  if (!hp) {
    host += ":1080";
    hp = platform::net::SplitHostPort(host);
    if (!hp) return Err("proxy: invalid Host " + host);
  }
  const std::string& port = hp->second;
  if (const auto p = platform::strconv::ParseUint(port, 10, 16); port.size() > 5 || !p || *p == 0)
    return Err("proxy: invalid port in " + host);
  if (u->Scheme == "socks5" || u->Scheme == "socks") {
    return std::shared_ptr<Dialer>(std::make_shared<Socks5>(host, auth, std::move(forward)));
  }
  return Err("proxy: unknown scheme: " + u->Scheme);
}

std::shared_ptr<Dialer> FromEnvironment() {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string v = Getenv(name);
    if (v.empty()) continue;
    if (v.find("://") == std::string::npos) v = "socks://" + v;
    auto u = platform::http::ParseCredentialURL(v);
    if (!u) continue;
    auto d = FromURL(&*u, Direct());
    if (!d) continue;
    std::string noProxy = GetenvAny("NO_PROXY", "no_proxy");
    if (noProxy.empty()) return *d;
    auto perHost = std::make_shared<PerHost>(*d, Direct());
    perHost->AddFromString(noProxy);
    return perHost;
  }
  return Direct();
}

// ---- HTTP clients' environment rules

EnvProxyConfig EnvProxyConfig::FromEnvironment() {
  EnvProxyConfig cfg(GetenvAny("HTTP_PROXY", "http_proxy"), GetenvAny("HTTPS_PROXY", "https_proxy"),
                     GetenvAny("NO_PROXY", "no_proxy"), !Getenv("REQUEST_METHOD").empty());
  if (Getenv("HTTP_PROXY").empty() && !cfg.httpProxy_.empty()) cfg.httpVar_ = "http_proxy";
  if (Getenv("HTTPS_PROXY").empty() && !cfg.httpsProxy_.empty()) cfg.httpsVar_ = "https_proxy";
  return cfg;
}

EnvProxyConfig::EnvProxyConfig(std::string httpProxy, std::string httpsProxy, std::string noProxy, bool cgi)
    : httpProxy_(std::move(httpProxy)), httpsProxy_(std::move(httpsProxy)), cgi_(cgi) {
  for (const auto raw : strings::Split(noProxy, ",")) {
    std::string p(strings::TrimASCIISpace(raw));
    for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (p.empty()) continue;
    if (p == "*") {
      Match all;
      all.all = true;
      ipMatchers_ = {all};
      domainMatchers_ = {all};
      return;
    }
    if (auto n = ParseCIDR(p)) {
      Match m;
      m.net = n;
      ipMatchers_.push_back(m);
      continue;
    }
    std::string phost = p;
    std::string pport;
    if (auto hp = platform::net::SplitHostPort(p)) {
      phost = hp->first;
      pport = hp->second;
      if (phost.empty()) continue;
    }
    if (auto ip = ParseIP(phost)) {
      Match m;
      m.ip = ip;
      m.port = pport;
      ipMatchers_.push_back(m);
      continue;
    }
    if (phost.empty()) continue;
    if (phost.rfind("*.", 0) == 0) phost = phost.substr(1);
    bool matchHost = false;
    if (phost[0] != '.') {
      matchHost = true;
      phost = "." + phost;
    }
    Match m;
    m.host = phost;
    m.matchHost = matchHost;
    m.port = pport;
    domainMatchers_.push_back(m);
  }
}

bool EnvProxyConfig::UseProxy(std::string_view hostport) const {
  if (hostport.empty()) return true;
  auto hp = platform::net::SplitHostPort(hostport);
  if (!hp) return false;
  const auto& [host, port] = *hp;
  if (host == "localhost") return false;
  auto ip = ParseIP(host);
  if (ip && ip->IsLoopback()) return false;
  std::string addr(strings::TrimASCIISpace(host));
  for (char& c : addr) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ip) {
    for (const auto& m : ipMatchers_) {
      if (m.all) return false;
      if (m.net && m.net->Contains(*ip)) return false;
      if (m.ip && m.ip->Equal(*ip) && (m.port.empty() || m.port == port)) return false;
    }
  }
  for (const auto& m : domainMatchers_) {
    if (m.all) return false;
    bool suffix = addr.size() >= m.host.size() && addr.compare(addr.size() - m.host.size(), m.host.size(), m.host) == 0;
    if ((suffix || (m.matchHost && addr == m.host.substr(1))) && (m.port.empty() || m.port == port)) return false;
  }
  return true;
}

Result<std::optional<URL>> EnvProxyConfig::ProxyForURL(const URL& req) const {
  const std::string* text = nullptr;
  if (req.Scheme == "https") {
    text = &httpsProxy_;
  } else if (req.Scheme == "http") {
    text = &httpProxy_;
    if (!text->empty() && cgi_)
      return Err(std::string("refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy"));
  }
  if (!text || text->empty()) return std::optional<URL>();
  std::string port = req.Port();
  if (port.empty()) port = req.Scheme == "https" ? "443" : "80";
  if (!UseProxy(platform::net::JoinHostPort(req.Hostname(), port))) return std::optional<URL>();
  auto u = ParseProxy(*text);
  if (!u) return Err(u.error());
  return std::optional<URL>(std::move(*u));
}

Result<URL> EnvProxyConfig::ParseProxy(const std::string& text) {
  auto u = platform::http::ParseCredentialURL(text);
  const bool hasScheme = text.find("://") != std::string::npos;
  // A text without a scheme is an http proxy. One with a scheme is never read again as an http
  // host: its password would end up in the path, shown and sent.
  if (!hasScheme && (!u || (u->Scheme != "http" && u->Scheme != "https" && u->Scheme != "socks5"))) {
    if (auto h = platform::http::ParseCredentialURL("http://" + text)) return *h;
  }
  if (u && u->Scheme != "http" && u->Scheme != "https" && u->Scheme != "socks5")
    return Err(platform::gofmt::Sprintf("invalid proxy address %q: unknown scheme %q",
                                        platform::http::RedactURLText(text), u->Scheme));
  if (!u) {
    // The parse error already shows the text with its password hidden.
    std::string inner = u.error().Text();
    return Err(platform::gofmt::Sprintf("invalid proxy address %q: %v", platform::http::RedactURLText(text), inner));
  }
  return *u;
}

std::vector<EnvProxyConfig::Refused> EnvProxyConfig::RefusedVariables() const {
  std::vector<Refused> out;
  for (const auto& [name, text] : {std::pair{&httpVar_, &httpProxy_}, std::pair{&httpsVar_, &httpsProxy_}}) {
    if (text->empty()) continue;
    if (auto u = ParseProxy(*text); !u) out.push_back({*name, u.error()});
  }
  return out;
}

}  // namespace zr::wirenet::proxy
