#pragma once
// IP addresses and TCP endpoints as Go's net package has them: an address is 4 bytes (IPv4) or 16
// bytes (IPv6, IPv4-mapped ones included), printed in the standard shortest text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zr::platform::net {

class IP {
 public:
  IP() = default;
  explicit IP(std::vector<uint8_t> bytes) : b_(std::move(bytes)) {}

  const std::vector<uint8_t>& Bytes() const { return b_; }
  size_t Len() const { return b_.size(); }
  bool Empty() const { return b_.empty(); }

  // The 4-byte form of an IPv4 address (given in 4 bytes or IPv4-mapped in 16), else none.
  std::optional<IP> To4() const;
  // The 16-byte form, IPv4 addresses mapped; none for other lengths.
  std::optional<IP> To16() const;

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  // Neither unspecified, loopback, multicast, link-local nor the IPv4 broadcast address.
  bool IsGlobalUnicast() const;

  // Dotted decimal for IPv4; for IPv6 the RFC 5952 text: lower-case hex, the longest run of two
  // or more zero groups (the first of equal runs) shortened to "::". "<nil>" when empty.
  std::string String() const;

  // Same address, whichever of the two lengths holds an IPv4 address.
  bool Equal(const IP& o) const;
  bool operator==(const IP& o) const = default;

 private:
  std::vector<uint8_t> b_;
};

// An IPv4 text (dotted decimal, no leading zeros) gives 4 bytes, an IPv6 text 16; none otherwise.
std::optional<IP> ParseIP(std::string_view text);

IP IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
IP IPv6Unspecified();

// A TCP endpoint.
struct TCPAddr {
  net::IP IP;
  int Port = 0;
  // "1.2.3.4:5432", "[::1]:5432"; ":5432" without an address.
  std::string String() const;
  bool operator==(const TCPAddr& o) const = default;
};

// Go's net.JoinHostPort: brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace zr::platform::net
