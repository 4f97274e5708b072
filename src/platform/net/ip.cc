/*
 * Holds an address as 4 or 16 raw bytes and classifies and prints it; most methods try To4 first,
 * so an IPv4-mapped address (::ffff:a.b.c.d) acts as the IPv4 address it carries. ParseIP keeps
 * the length the text used, and Equal compares across the two lengths through To16.
 */
#include "platform/net/ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace zr::platform::net {

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address: ten zero bytes, then ff ff.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IP> IP::To4() const {
  if (b_.size() == 4) return *this;
  if (b_.size() == 16 && std::memcmp(b_.data(), kMappedPrefix, 12) == 0) {
    return IP(std::vector<uint8_t>(b_.begin() + 12, b_.end()));
  }
  return std::nullopt;
}

std::optional<IP> IP::To16() const {
  if (b_.size() == 16) return *this;
  if (b_.size() == 4) {
    std::vector<uint8_t> v(kMappedPrefix, kMappedPrefix + 12);
    v.insert(v.end(), b_.begin(), b_.end());
    return IP(std::move(v));
  }
  return std::nullopt;
}

bool IP::IsUnspecified() const {
  if (auto v4 = To4()) return v4->b_ == std::vector<uint8_t>{0, 0, 0, 0};
  if (b_.size() != 16) return false;
  for (uint8_t x : b_) {
    if (x != 0) return false;
  }
  return true;
}

bool IP::IsLoopback() const {
  if (auto v4 = To4()) return v4->b_[0] == 127;
  if (b_.size() != 16) return false;
  for (int i = 0; i < 15; i++) {
    if (b_[i] != 0) return false;
  }
  return b_[15] == 1;
}

bool IP::IsMulticast() const {
  if (auto v4 = To4()) return (v4->b_[0] & 0xf0) == 0xe0;
  return b_.size() == 16 && b_[0] == 0xff;
}

bool IP::IsLinkLocalUnicast() const {
  if (auto v4 = To4()) return v4->b_[0] == 169 && v4->b_[1] == 254;
  // fe80::/10: first byte fe, top two bits of the second byte 10.
  return b_.size() == 16 && b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool IP::IsGlobalUnicast() const {
  if (b_.size() != 4 && b_.size() != 16) return false;
  // The IPv4 limited broadcast, plain or mapped, is never global unicast.
  if (auto v4 = To4(); v4 && v4->b_ == std::vector<uint8_t>{255, 255, 255, 255}) return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

std::string IP::String() const {
  if (b_.empty()) return "<nil>";
  if (auto v4 = To4()) {
    const auto& v = v4->b_;
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Lengths other than 4 and 16 print as "?" plus the bytes in hex, e.g. {1,2,3} as "?010203".
  if (b_.size() != 16) {
    std::string s = "?";
    for (uint8_t x : b_) {
      s += kHex[x >> 4];
      s += kHex[x & 15];
    }
    return s;
  }
  uint16_t g[8];
  for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>(b_[2 * i] << 8 | b_[2 * i + 1]);
  // The longest run of zero groups, two or more long; the first of equal ones.
  int bestStart = -1, bestLen = 0;
  // Example: 2001:db8:0:0:1:0:0:1 has zero runs at groups 2 and 5, both two long; the strict >
  // keeps the first, giving "2001:db8::1:0:0:1".
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen < 2) bestStart = -1;
  std::string s;
  for (int i = 0; i < 8; i++) {
    if (i == bestStart) {
      s += "::";
      // Skips the rest of the run; the separator check then sees the trailing ':' of "::" and adds
      // none, so "1::" and "::1" print right.
      i += bestLen - 1;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    s += buf;
  }
  return s;
}

bool IP::Equal(const IP& o) const {
  if (b_.size() == o.b_.size()) return b_ == o.b_;
  auto a = To16(), b = o.To16();
  return a && b && a->b_ == b->b_;
}

std::optional<IP> ParseIP(std::string_view text) {
  // Longer than any address text: refuse before copying.
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string s(text);
  // Scoped texts such as "fe80::1%lo" are refused.
  if (s.find('%') != std::string::npos) return std::nullopt;
  uint8_t buf[16];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), buf) == 1) return IP(std::vector<uint8_t>(buf, buf + 4));
    return std::nullopt;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return IP(std::vector<uint8_t>(buf, buf + 16));
  return std::nullopt;
}

IP IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return IP(std::vector<uint8_t>{a, b, c, d}); }

IP IPv6Unspecified() { return IP(std::vector<uint8_t>(16, 0)); }

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A colon marks an IPv6 host: ("::1", "80") gives "[::1]:80".
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::string TCPAddr::String() const {
  const std::string port = std::to_string(Port);
  // An empty address prints as ":port" rather than "<nil>:port".
  if (IP.Empty()) return ":" + port;
  return JoinHostPort(IP.String(), port);
}

}  // namespace zr::platform::net
