#pragma once
// The host's network interfaces and their addresses, as Go's net.Interfaces and Addrs give them.
// Both are read through a netlink socket of the calling thread, so they show the network
// namespace that thread is in.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/net/ip.h"

namespace zr::platform::net {

// Go's net.Flags bits.
inline constexpr uint32_t FlagUp = 1;
inline constexpr uint32_t FlagBroadcast = 2;
inline constexpr uint32_t FlagLoopback = 4;
inline constexpr uint32_t FlagPointToPoint = 8;
inline constexpr uint32_t FlagMulticast = 16;
inline constexpr uint32_t FlagRunning = 32;

// "up|broadcast|loopback|pointtopoint|multicast|running" for the bits set; "0" for none.
std::string FlagsString(uint32_t flags);

// An interface address with its prefix length; prints as "10.0.0.5/24".
struct IPNet {
  net::IP IP;
  int PrefixLen = 0;
  std::string String() const;
};

struct Interface {
  int Index = 0;
  std::string Name;
  uint32_t Flags = 0;
  std::vector<IPNet> Addrs;  // IPv4 addresses first, then IPv6, as the kernel lists them
};

// Every interface, in index order, with its addresses.
Result<std::vector<Interface>> Interfaces();
// Every address of every interface.
Result<std::vector<IPNet>> InterfaceAddrs();

}  // namespace zr::platform::net
