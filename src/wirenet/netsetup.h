#pragma once
// The process's outbound HTTP: NetSetup builds one transport with fixed time-outs, the configured
// proxy and the TLS settings, installs it as the process-wide default transport and installs a
// default client with a 60 s time-out. Every connection is made by Dial.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http/http.h"
#include "wirenet/proxy/conn.h"
#include "wirenet/proxy/proxy.h"

namespace zr::wirenet {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kDialTimeout = std::chrono::seconds(30);
inline constexpr Duration kKeepAlive = kDialTimeout * 3 / 4;  // 22.5 s, set as 23 s
inline constexpr Duration kTLSHandshakeTimeout = std::chrono::seconds(15);
inline constexpr Duration kResponseHeaderTimeout = std::chrono::seconds(30);
inline constexpr Duration kIdleConnTimeout = std::chrono::seconds(180);
inline constexpr Duration kClientTimeout = std::chrono::seconds(60);

// The read/write time-out of dialled connections: none.
Duration ReadWriteTimeout();

// proxyURI: "" none, "auto" the environment's, else an http, https, socks5 or socks URL. On an
// error the default transport and client stay as they were.
Status NetSetup(std::string_view proxyURI, bool overrideOSCerts, bool skipCerts);

// The transport NetSetup installs: dialer, proxy choice, time-outs and TLS settings.
Result<platform::http::Transport::Config> TransportConfig(std::string_view proxyURI, bool overrideOSCerts,
                                                          bool skipCerts);

// A TCP connection with the dial time-out and keep-alive; ctx, when given, is a deadline that
// bounds the dial too. A failure is logged at DEBUG.
Result<proxy::Conn> Dial(std::optional<proxy::Deadline> ctx, const std::string& network, const std::string& address,
                         Duration dialTimeout, Duration rwTimeout);

// The direct dialer of the proxies.
class timeoutCapableDialer final : public proxy::Dialer {
 public:
  explicit timeoutCapableDialer(Duration dialTimeout) : dialTimeout_(dialTimeout) {}
  using proxy::Dialer::Dial;
  Result<proxy::Conn> Dial(const std::string& network, const std::string& address, proxy::Deadline deadline) override;

 private:
  Duration dialTimeout_;
};

// The transport that logs requests its client abandons.
class logTransport final : public platform::http::Transport {
 public:
  using platform::http::Transport::Transport;
  void CancelRequest(platform::http::Request& req) override;
};

// The carried CA roots (PEM), generated at build time from Debian's ca-certificates.
const std::string& CarriedRoots();

}  // namespace zr::wirenet
