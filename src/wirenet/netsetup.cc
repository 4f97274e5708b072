/*
 * Sets the process-wide HTTP defaults. TransportConfig builds a transport configuration with fixed
 * timeouts, TLS options, a direct dial, and proxy routing chosen from proxyURI. NetSetup wraps
 * that configuration in logTransport and installs it with a default client. When overrideOSCerts
 * is set, the embedded root certificates are checked the first time they are used. Direct
 * connections go through Dial, which logs failures at debug level.
 */
#include "wirenet/netsetup.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

#include "log/log.h"
#include "platform/gofmt/gofmt.h"
#include "platform/panic.h"

namespace zr::wirenet {

extern const char kCarriedRootsPEM[];
extern const size_t kCarriedRootsLen;

namespace http = platform::http;

namespace {

using Clock = std::chrono::steady_clock;

// The carried roots as the transports take them, checked once.
std::shared_ptr<const std::string> CaRootPool() {
  // call_once runs the check a single time. If the lambda throws, the flag stays unset and the
  // next call checks again.
  static std::once_flag once;
  static std::shared_ptr<const std::string> pool;
  std::call_once(once, [] {
    auto pem = std::make_shared<const std::string>(CarriedRoots());
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    int n = 0;
    // Certificates are counted until PEM_read_bio_X509 returns null, and a zero count panics.
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_free(x);
      n++;
    }
    BIO_free(bio);
    if (n == 0) throw Panic("invalid PEM");
    pool = pem;
  });
  return pool;
}

std::string RequestURI(const http::URL& u) {
  // An empty path becomes "/". ForceQuery adds "?" even with an empty query, so Path "/a" with
  // RawQuery "x=1" gives "/a?x=1".
  std::string uri = u.Path.empty() ? "/" : u.Path;
  if (u.ForceQuery || !u.RawQuery.empty()) uri += "?" + u.RawQuery;
  return uri;
}

}  // namespace

const std::string& CarriedRoots() {
  static const std::string pem(kCarriedRootsPEM, kCarriedRootsLen);
  return pem;
}

// Zero, and it reaches Dial only as a field in the debug line.
Duration ReadWriteTimeout() { return Duration::zero(); }

Result<proxy::Conn> Dial(std::optional<proxy::Deadline> ctx, const std::string& network, const std::string& address,
                         Duration dialTimeout, Duration rwTimeout) {
  // An absent ctx becomes kNoDeadline, and the dial timeout passes through Scaled before use.
  auto c = proxy::DialTCP(network, address, http::testing::Scaled(dialTimeout), kKeepAlive,
                          ctx.value_or(proxy::kNoDeadline));
  if (!c) {
    ZR_DEBUGF("Dial(%t, %s, %s, %s, %s) failed: %s", ctx.has_value(), network, address,
              platform::gofmt::FormatDuration(dialTimeout), platform::gofmt::FormatDuration(rwTimeout),
              c.error().Text());
  }
  return c;
}

Result<proxy::Conn> timeoutCapableDialer::Dial(const std::string& network, const std::string& address,
                                               proxy::Deadline deadline) {
  std::optional<proxy::Deadline> ctx;
  // kNoDeadline becomes an absent ctx, so the debug line's first field shows whether a deadline
  // was given.
  if (deadline != proxy::kNoDeadline) ctx = deadline;
  return wirenet::Dial(ctx, network, address, dialTimeout_, ReadWriteTimeout());
}

// Logs the request's URI before the base cancellation and again afterwards with the elapsed time.
void logTransport::CancelRequest(http::Request& req) {
  std::string uri = RequestURI(req.url);
  log::Warnf("Cancelling request with uri %q", uri);
  auto start = Clock::now();
  http::Transport::CancelRequest(req);
  log::Warnf("Request with uri %q successfully cancelled after %v", uri,
             platform::gofmt::FormatDuration(Clock::now() - start));
}

namespace {

// A dialer as the transport's connection maker.
http::DialFunc Through(std::shared_ptr<proxy::Dialer> d) {
  return [d](const std::string& network, const std::string& address, http::SteadyTime deadline) -> Result<int> {
    auto c = d->Dial(network, address, deadline);
    if (!c) return Err(c.error());
    // Release hands the descriptor over to the transport.
    return c->Release();
  };
}

}  // namespace

Result<http::Transport::Config> TransportConfig(std::string_view proxyURI, bool overrideOSCerts, bool skipCerts) {
  http::Transport::Config cfg;
  cfg.Timeout.TLSHandshake = kTLSHandshakeTimeout;
  cfg.Timeout.ResponseHeader = kResponseHeaderTimeout;
  cfg.Timeout.IdleConn = kIdleConnTimeout;
  cfg.TLS.InsecureSkipVerify = skipCerts;
  // By default every connection is a direct dial; the proxy branches below may replace this.
  cfg.Dial = [](const std::string& network, const std::string& address, http::SteadyTime deadline) -> Result<int> {
    auto c = wirenet::Dial(deadline == http::kNoDeadline ? std::nullopt : std::optional<proxy::Deadline>(deadline),
                           network, address, kDialTimeout, ReadWriteTimeout());
    if (!c) return Err(c.error());
    return c->Release();
  };

  // Registered as proxy::Direct() before the SOCKS dialers below are made, since those take it as
  // their forward dialer.
  auto direct = std::make_shared<timeoutCapableDialer>(kDialTimeout);
  proxy::SetDirect(direct);

  // "auto" reads the environment. If FromEnvironment gives back the direct dialer itself, the
  // proxy is chosen per URL from the proxy variables; otherwise every connection goes through the
  // dialer it returned.
  if (proxyURI == "auto") {
    std::shared_ptr<proxy::Dialer> d = proxy::FromEnvironment();
    if (d == proxy::Direct()) {
      auto env = std::make_shared<proxy::EnvProxyConfig>(proxy::EnvProxyConfig::FromEnvironment());
      // Such a value fails every request it would carry, rather than letting them go direct
      // past a proxy the host asks for; say so once.
      for (const auto& r : env->RefusedVariables())
        log::Warnf("Proxy variable %s is not usable, requests through it fail: %s", r.Variable, r.Err.Text());
      cfg.Proxy = [env](const http::URL& u) -> Result<http::Route> {
        auto p = env->ProxyForURL(u);
        if (!p) return Err(p.error());
        http::Route r;
        // A socks5 proxy chosen for a URL becomes that route's dialer, and any other result is
        // passed on as the route's proxy.
        if (*p && (*p)->Scheme == "socks5") {
          auto s = proxy::FromURL(&**p, proxy::Direct());
          if (!s) return Err(s.error());
          r.Dial = Through(*s);
        } else {
          r.Proxy = *p;
        }
        return r;
      };
    } else {
      cfg.Dial = Through(d);
    }
  } else if (!proxyURI.empty()) {
    auto u = http::ParseCredentialURL(proxyURI);
    if (!u) return Err(u.error());
    // A SOCKS URI carries every connection.
    if (u->Scheme == "socks5" || u->Scheme == "socks") {
      auto s = proxy::FromURL(&*u, proxy::Direct());
      if (!s) return Err(s.error());
      cfg.Dial = Through(*s);
    } else if (u->Scheme == "http" || u->Scheme == "https") {
      http::URL p = *u;
      cfg.Proxy = [p](const http::URL& req) -> Result<http::Route> {
        http::Route r;
        // An HTTP(S) proxy carries every request except those to hosts starting with "169.254.",
        // which go direct.
        if (req.Host.rfind("169.254.", 0) != 0) r.Proxy = p;
        return r;
      };
    } else {
      // Any other scheme is an error and no configuration is returned; an empty proxyURI keeps the
      // direct dial.
      return Err("unknown scheme " + u->Scheme);
    }
  }

  // The embedded roots replace the system ones only when asked for.
  if (overrideOSCerts) cfg.TLS.RootCAs = CaRootPool();
  return cfg;
}

Status NetSetup(std::string_view proxyURI, bool overrideOSCerts, bool skipCerts) {
  auto cfg = TransportConfig(proxyURI, overrideOSCerts, skipCerts);
  // When the configuration fails, neither the default transport nor the default client is
  // replaced.
  if (!cfg) return Err(cfg.error());
  auto t = std::make_shared<logTransport>(std::move(*cfg));
  http::SetDefaultTransport(t);
  auto client = std::make_shared<http::Client>();
  client->Timeout = kClientTimeout;
  http::SetDefaultClient(client);
  return {};
}

}  // namespace zr::wirenet
