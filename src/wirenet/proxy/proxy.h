#pragma once
// Dialers through which the HTTP transport reaches a proxy: a SOCKS5 client (no authentication or
// username/password), a per-host dialer that sends listed hosts and networks past the proxy, the
// choice of a proxy from a URL (FromURL) or from the environment (FromEnvironment), and the
// standard HTTP_PROXY/HTTPS_PROXY/NO_PROXY rules of HTTP clients.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http/url.h"
#include "platform/net/ip.h"
#include "wirenet/proxy/conn.h"

namespace zr::wirenet::proxy {

using platform::http::URL;

class Dialer {
 public:
  virtual ~Dialer() = default;
  // A connection to address ("host:port"), made before deadline.
  virtual Result<Conn> Dial(const std::string& network, const std::string& address, Deadline deadline) = 0;
  Result<Conn> Dial(const std::string& network, const std::string& address) {
    return Dial(network, address, kNoDeadline);
  }
};

// The package-wide dialer that connects without a proxy; a plain TCP dial until SetDirect.
std::shared_ptr<Dialer> Direct();
void SetDirect(std::shared_ptr<Dialer> d);

struct Auth {
  std::string User;
  std::string Password;
};

class Socks5 final : public Dialer {
 public:
  Socks5(std::string addr, std::optional<Auth> auth, std::shared_ptr<Dialer> forward);
  using Dialer::Dial;
  Result<Conn> Dial(const std::string& network, const std::string& address, Deadline deadline) override;
  const std::string& Addr() const { return addr_; }
  const std::string& User() const { return user_; }

 private:
  std::string user_;
  std::string password_;
  std::string network_ = "tcp";
  std::string addr_;
  std::shared_ptr<Dialer> forward_;
};

// An IP network: address and prefix length.
struct IPNet {
  platform::net::IP ip;  // 4 or 16 bytes
  int bits = 0;
  bool Contains(const platform::net::IP& a) const;
};
// "10.0.0.0/8", "fd00::/8"; none when it does not parse.
std::optional<IPNet> ParseCIDR(std::string_view text);

class PerHost final : public Dialer {
 public:
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass);
  using Dialer::Dial;
  Result<Conn> Dial(const std::string& network, const std::string& address, Deadline deadline) override;
  // The dialer an address goes to: bypass for listed hosts and networks, else def.
  Result<Dialer*> DialerForRequest(const std::string& host);

  void AddFromString(std::string_view list);
  void AddNetwork(IPNet net);
  void AddIP(platform::net::IP ip);
  void AddZone(std::string zone);
  void AddHost(std::string host);

 private:
  std::shared_ptr<Dialer> def_;
  std::shared_ptr<Dialer> bypass_;
  std::vector<IPNet> bypassNetworks_;
  std::vector<platform::net::IP> bypassIPs_;
  std::vector<std::string> bypassZones_;
  std::vector<std::string> bypassHosts_;
};

// A SOCKS5 dialer for a socks5:// or socks:// URL, reached through forward.
Result<std::shared_ptr<Dialer>> FromURL(const URL* u, std::shared_ptr<Dialer> forward);

// The dialer the environment asks for (SOCKS_SERVER, ALL_PROXY, all_proxy, with NO_PROXY), or
// Direct() itself.
std::shared_ptr<Dialer> FromEnvironment();

// The HTTP clients' environment rules: HTTP_PROXY for http URLs, HTTPS_PROXY for https ones (or
// their lower-case forms), never for localhost or a loopback address, nor for what NO_PROXY names.
class EnvProxyConfig {
 public:
  // Read once, from the process environment.
  static EnvProxyConfig FromEnvironment();
  EnvProxyConfig(std::string httpProxy, std::string httpsProxy, std::string noProxy, bool cgi);

  // The proxy URL for a request, or none for direct. A proxy text that does not parse is an error
  // that shows it with its password as "xxxxx".
  Result<std::optional<URL>> ProxyForURL(const URL& req) const;
  // Whether a request to host:port goes through the proxy.
  bool UseProxy(std::string_view hostport) const;

  // A proxy variable whose value cannot be used (it does not parse, or names another scheme than
  // http, https and socks5), with the error of every request that would go through it.
  struct Refused {
    std::string Variable;  // "HTTPS_PROXY", "https_proxy", ...
    Error Err;
  };
  std::vector<Refused> RefusedVariables() const;

 private:
  struct Match {
    bool all = false;
    std::optional<IPNet> net;
    std::optional<platform::net::IP> ip;
    std::string host;  // domain entries: with a leading "."
    bool matchHost = false;
    std::string port;
  };
  // The proxy URL a non-empty proxy text stands for.
  static Result<URL> ParseProxy(const std::string& text);

  std::string httpProxy_;
  std::string httpsProxy_;
  std::string httpVar_ = "HTTP_PROXY";  // the variables the texts came from
  std::string httpsVar_ = "HTTPS_PROXY";
  bool cgi_ = false;
  std::vector<Match> ipMatchers_;
  std::vector<Match> domainMatchers_;
};

}  // namespace zr::wirenet::proxy
