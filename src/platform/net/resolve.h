#pragma once
// Name resolution with Go's rules and error texts: host-and-port splitting, the system resolver
// (all addresses of a name, in its order) and TCP endpoint resolution.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/net/ip.h"

namespace zr::platform::net {

// Go's net.SplitHostPort: "host:port", "[ipv6]:port"; the brackets are removed.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// Go's net.LookupPort for "tcp" or "udp": a decimal port up to 65535 or a service name of that
// protocol, without any name resolution.
Result<int> LookupPort(std::string_view network, std::string_view service);

// Every address of host: a literal address as it is, a name through getaddrinfo.
Result<std::vector<IP>> LookupIP(const std::string& host);

// Go's net.ResolveTCPAddr("tcp", address): the port in decimal or as a service name; a host name
// gives its first IPv4 address, else its first address; an empty host gives no address.
Result<TCPAddr> ResolveTCPAddr(std::string_view address);

// A UDP endpoint; prints as "127.0.0.1:8034" or "[::1]:8034".
struct UDPAddr {
  net::IP IP;
  int Port = 0;
  std::string String() const;
};

// Go's net.ResolveUDPAddr: network "udp", "udp4" or "udp6"; the port in decimal or as a service
// name; "udp" prefers an IPv4 address of a name, "udp4"/"udp6" take only that family.
Result<UDPAddr> ResolveUDPAddr(std::string_view network, std::string_view address);

}  // namespace zr::platform::net
