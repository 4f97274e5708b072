/*
 * Splits "host:port" text, resolves names with getaddrinfo and ports by decimal parsing or the
 * services database, and combines these into TCP and UDP endpoints. Both Resolve functions run the
 * same order: SplitHostPort, then ParsePort, then LookupIP only when a host is given, so a bad
 * port fails before any name lookup. Errors use the "address X: reason" and "lookup X: reason"
 * texts built here.
 */
#include "platform/net/resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/strconv/strconv.h"

namespace zr::platform::net {

namespace {

// Gives texts such as "address h: missing port in address".
Error AddrError(std::string_view addr, std::string_view why) {
  return Error("address " + std::string(addr) + ": " + std::string(why));
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  // On empty input rfind finds nothing and this returns, so hostport[0] below is read only on
  // non-empty text. The port is whatever follows the last colon and may be empty.
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return Err(AddrError(hostport, kMissingPort));
  std::string_view host;
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return Err(AddrError(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return Err(AddrError(hostport, kMissingPort));
    // The ']' must be followed at once by the last colon: "[::1]:1:2" has a colon there but not
    // the last, so too many colons; "[::1]x:1" gets missing port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return Err(AddrError(hostport, kTooManyColons));
      return Err(AddrError(hostport, kMissingPort));
    }
    host = hostport.substr(1, end - 1);
    // j and k start the stray-bracket searches past the accepted '[' and ']', so that pair is not
    // reported.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // "::1:5432" splits at the last colon into host "::1", which holds colons and is refused.
    if (host.find(':') != std::string_view::npos) return Err(AddrError(hostport, kTooManyColons));
  }
  if (hostport.find('[', j) != std::string_view::npos) return Err(AddrError(hostport, "unexpected '[' in address"));
  if (hostport.find(']', k) != std::string_view::npos) return Err(AddrError(hostport, "unexpected ']' in address"));
  return std::pair<std::string, std::string>(std::string(host), std::string(hostport.substr(i + 1)));
}

Result<std::vector<IP>> LookupIP(const std::string& host) {
  // A literal address skips the resolver and keeps its text form's length.
  if (auto ip = ParseIP(host)) return std::vector<IP>{*ip};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // SOCK_STREAM keeps getaddrinfo to one result per address rather than one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // Both codes mean the name has no address and give "no such host"; other failures carry
    // gai_strerror's text.
    const bool missing = rc == EAI_NONAME || rc == EAI_NODATA;
    return Err("lookup " + host + ": " + (missing ? std::string("no such host") : std::string(gai_strerror(rc))));
  }
  std::vector<IP> out;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
      out.emplace_back(std::vector<uint8_t>(p, p + 4));
    } else if (a->ai_family == AF_INET6) {
      const auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
      out.emplace_back(std::vector<uint8_t>(p, p + 16));
    }
  }
  freeaddrinfo(res);
  // Results of neither family also give "no such host", so a successful result is never empty.
  if (out.empty()) return Err("lookup " + host + ": no such host");
  return out;
}

namespace {

// The port of address: decimal, or a service name of proto.
Result<int> ParsePort(std::string_view address, const std::string& portText, const char* proto) {
  // Only all-digit text is parsed as a number, at most 16 bits: "65536" fails as "invalid port"
  // naming the whole address; text with a sign or letters is looked up as a service name.
  if (!portText.empty() && portText.find_first_not_of("0123456789") == std::string::npos) {
    const auto v = strconv::ParseUint(portText, 10, 16);
    if (!v) return Err(AddrError(address, "invalid port"));
    return static_cast<int>(*v);
  }
  servent se{};
  servent* r = nullptr;
  char buf[1024];
  // An empty port also ends here; the error names proto and service, e.g. "address
  // tcp/nosuchservice: unknown port". s_port is in network order, hence ntohs.
  if (portText.empty() || getservbyname_r(portText.c_str(), proto, &se, buf, sizeof buf, &r) != 0 || r == nullptr) {
    return Err(AddrError(std::string(proto) + "/" + portText, "unknown port"));
  }
  return static_cast<int>(ntohs(static_cast<uint16_t>(r->s_port)));
}

}  // namespace

Result<int> LookupPort(std::string_view network, std::string_view service) {
  // Any network other than "udp" looks the service up for tcp.
  return ParsePort(service, std::string(service), network == "udp" ? "udp" : "tcp");
}

Result<TCPAddr> ResolveTCPAddr(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Err(hp.error());
  const auto& [host, portText] = *hp;
  auto port = ParsePort(address, portText, "tcp");
  if (!port) return Err(port.error());
  if (host.empty()) return TCPAddr{IP(), *port};
  auto ips = LookupIP(host);
  if (!ips) return Err(ips.error());
  for (const auto& ip : *ips) {
    if (ip.To4()) return TCPAddr{ip, *port};
  }
  // front() has an element because a successful LookupIP is never empty.
  return TCPAddr{ips->front(), *port};
}

std::string UDPAddr::String() const { return TCPAddr{IP, Port}.String(); }

Result<UDPAddr> ResolveUDPAddr(std::string_view network, std::string_view address) {
  if (network != "udp" && network != "udp4" && network != "udp6") return Err("unknown network " + std::string(network));
  auto hp = SplitHostPort(address);
  if (!hp) return Err(hp.error());
  const auto& [host, portText] = *hp;
  auto port = ParsePort(address, portText, "udp");
  if (!port) return Err(port.error());
  if (host.empty()) return UDPAddr{IP(), *port};
  auto ips = LookupIP(host);
  if (!ips) return Err(ips.error());
  const IP* v4 = nullptr;
  const IP* v6 = nullptr;
  for (const auto& ip : *ips) {
    if (ip.To4()) {
      if (v4 == nullptr) v4 = &ip;
    } else if (v6 == nullptr) {
      v6 = &ip;
    }
  }
  // v4 and v6 point into *ips, which lives until the pick is copied out. "udp" takes the first
  // IPv4 address, else the first other one; "udp4" or "udp6" without that family gives "no
  // suitable address found".
  const IP* pick = network == "udp4" ? v4 : network == "udp6" ? v6 : (v4 != nullptr ? v4 : v6);
  if (pick == nullptr) return Err(AddrError(address, "no suitable address found"));
  return UDPAddr{*pick, *port};
}

}  // namespace zr::platform::net
