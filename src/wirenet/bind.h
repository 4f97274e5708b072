#pragma once
// Bind texts: the canonical form of a server address that capture compares. IPv4 is the dotted
// address, ":" and the decimal port; IPv6 is "[", the address, "]:" and the port. Literal
// addresses are parsed only; host names are resolved only by GetOrResolveBindStr.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/net/ip.h"

namespace zr::wirenet {

using platform::net::IP;

// A literal address, optionally in brackets; its 4-byte form when it has one.
std::optional<IP> GetIP(std::string_view text);
// The standard text of GetIP's address, or empty.
std::string GetIPStr(std::string_view text);
// A literal address and port ("0:port" is the IPv6 unspecified address when allowZeroHost).
std::optional<std::pair<IP, uint16_t>> getIPandPort(std::string_view text, bool allowZeroHost);
// A capture binding named on a command line: a literal address ("[...]" around IPv6) and a port
// above 0; the address in its 4-byte form when it has one. None for anything else.
std::optional<std::pair<IP, uint16_t>> ParseBinding(std::string_view text);
// The bind text of a literal address and port, or empty.
std::string GetBindStr(std::string_view text);
// (host, port) of "host:port" or "[host]:port"; (empty, 0) when unusable.
std::pair<std::string, uint16_t> SplitHostAndPort(std::string_view text);

// All addresses of a host name, in the resolver's order.
using Resolver = std::function<Result<std::vector<IP>>(const std::string& host)>;

// One bind text for a literal address, one per resolved address for a host name (the system
// resolver unless one is given), or none.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);
std::vector<std::string> GetOrResolveBindStr(std::string_view text, const Resolver& resolve);

}  // namespace zr::wirenet
