/*
 * Parses literal address-and-port texts into an IP and a port and writes them back as bind texts;
 * host names reach a resolver only in GetOrResolveBindStr. getIPandPort does the parsing and tries
 * four shapes: bracketed, dotted IPv4 with one colon, "0:port", and bare IPv6 with the port after
 * the last colon. GetBindStr and ParseBinding wrap it with different rules for a zero host and a
 * zero port. GetOrResolveBindStr tries the literal route first and otherwise splits the host off
 * and resolves it.
 */
#include "wirenet/bind.h"

#include "platform/net/resolve.h"
#include "platform/strconv/strconv.h"
#include "platform/strings/strings.h"

namespace zr::wirenet {

namespace {

// Decimal digits only, leading zeros allowed.
std::optional<uint16_t> PortOf(std::string_view s) {
  // Base 10 within 16 bits, so "65536" fails while "05432" gives 5432.
  const auto v = platform::strconv::ParseUint(s, 10, 16);
  if (!v) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

std::string BindText(const IP& ip, uint16_t port) {
  // GetIP already turned IPv4-mapped addresses into 4 bytes, so they are written without brackets.
  if (ip.Len() == 4) return ip.String() + ":" + std::to_string(port);
  return "[" + ip.String() + "]:" + std::to_string(port);
}

}  // namespace

std::optional<IP> GetIP(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  if (text.front() == '[') {
    if (text.back() != ']') return std::nullopt;
    // Brackets are stripped only as a pair, so "[::1" is refused.
    text = text.substr(1, text.size() - 2);
  }
  auto ip = platform::net::ParseIP(text);
  if (!ip) return std::nullopt;
  if (auto v4 = ip->To4()) return v4;
  return ip;
}

std::string GetIPStr(std::string_view text) {
  auto ip = GetIP(text);
  return ip ? ip->String() : std::string();
}

std::optional<std::pair<IP, uint16_t>> getIPandPort(std::string_view text, bool allowZeroHost) {
  // "0:5" (3 characters) passes only with allowZeroHost, and anything shorter is refused.
  if (!(text.size() >= 4 || (allowZeroHost && text.size() == 3))) return std::nullopt;
  if (text.front() == '[') {
    // "[::1]:5432" splits into "::1" and "5432". "[::1]5432" gives a single piece, and
    // "[::1]:5432:1" gives the port "5432:1", which fails PortOf.
    auto pieces = platform::strings::Split(text.substr(1), "]:");
    if (pieces.size() != 2 || pieces[0].size() < 2) return std::nullopt;
    auto port = PortOf(pieces[1]);
    if (!port) return std::nullopt;
    auto ip = GetIP(pieces[0]);
    if (!ip) return std::nullopt;
    return std::pair(*ip, *port);
  }
  auto pieces = platform::strings::Split(text, ":");
  if (pieces.size() == 2 && pieces[0].size() >= 7 && !pieces[1].empty()) {
    auto port = PortOf(pieces[1]);
    auto ip = port ? GetIP(pieces[0]) : std::nullopt;
    if (!ip) return std::nullopt;
    return std::pair(*ip, *port);
  }
  if (pieces.size() == 2 && allowZeroHost && pieces[0] == "0" && !pieces[1].empty()) {
    auto port = PortOf(pieces[1]);
    if (!port) return std::nullopt;
    return std::pair(platform::net::IPv6Unspecified(), *port);
  }
  // Bare IPv6: "::1:5432" splits into four pieces, the port is "5432" and the address is "::1".
  if (pieces.size() >= 3) {
    auto port = PortOf(pieces.back());
    if (!port) return std::nullopt;
    auto ip = GetIP(text.substr(0, text.rfind(':')));
    if (!ip) return std::nullopt;
    return std::pair(*ip, *port);
  }
  return std::nullopt;
}

std::string GetBindStr(std::string_view text) {
  auto r = getIPandPort(text, true);
  if (!r) return "";
  return BindText(r->first, r->second);
}

std::optional<std::pair<IP, uint16_t>> ParseBinding(std::string_view text) {
  auto r = getIPandPort(text, false);
  // Unlike GetBindStr, a zero port is refused here, and so is "0:port".
  if (!r || r->second == 0) return std::nullopt;
  return r;
}

std::pair<std::string, uint16_t> SplitHostAndPort(std::string_view text) {
  if (text.find_first_of(" ,@!") != std::string_view::npos) return {"", 0};
  const size_t colon = text.rfind(':');
  // A colon at either end leaves no host or no port.
  if (colon == std::string_view::npos || colon == 0 || colon == text.size() - 1) return {"", 0};
  std::string_view host = text.substr(0, colon);
  // Each bracket is removed on its own, so "[::1:5432" still gives "::1". Any bracket left inside
  // the host, as in "[a]b]:1", makes the text unusable.
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {"", 0};
  // Port 0 is kept here ("db:0").
  auto port = PortOf(text.substr(colon + 1));
  if (!port) return {"", 0};
  return {std::string(host), *port};
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  return GetOrResolveBindStr(text, [](const std::string& host) { return platform::net::LookupIP(host); });
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text, const Resolver& resolve) {
  // Only when the literal parse fails is the host split off, so "[db.example]:5432" reaches the
  // resolver as "db.example".
  if (std::string b = GetBindStr(text); !b.empty()) return {b};
  auto [host, port] = SplitHostAndPort(text);
  if (host.empty()) return {};
  auto ips = resolve(host);
  if (!ips) return {};
  std::vector<std::string> out;
  for (const IP& ip : *ips) {
    // Each resolved address is re-read through GetIPStr, so mapped ones come out as IPv4 and
    // unparsable ones are skipped.
    const std::string s = GetIPStr(ip.String());
    if (s.empty()) continue;
    if (s.find(':') == std::string::npos) {
      out.push_back(s + ":" + std::to_string(port));
    } else {
      out.push_back("[" + s + "]:" + std::to_string(port));
    }
  }
  return out;
}

}  // namespace zr::wirenet
