/*
 * Builds the interface list from getifaddrs, which yields one entry per address and some entries
 * without one, by folding entries into one Interface per name, keeping names in first-seen order,
 * then stable-sorting by kernel index. Netmasks become prefix lengths by counting set bits, and
 * kernel flags are translated to the package's Flag bits. InterfaceAddrs reuses Interfaces and
 * regroups the addresses by family.
 */
#include "platform/net/iface.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>

#include "platform/syserr.h"

namespace zr::platform::net {

namespace {

int PrefixLen(const uint8_t* mask, size_t n) {
  int len = 0;
  for (size_t i = 0; i < n; i++) len += std::popcount(mask[i]);
  return len;
}

// Kernel flags without a package counterpart are dropped.
uint32_t ConvertFlags(unsigned f) {
  uint32_t out = 0;
  if (f & IFF_UP) out |= FlagUp;
  if (f & IFF_BROADCAST) out |= FlagBroadcast;
  if (f & IFF_LOOPBACK) out |= FlagLoopback;
  if (f & IFF_POINTOPOINT) out |= FlagPointToPoint;
  if (f & IFF_MULTICAST) out |= FlagMulticast;
  if (f & IFF_RUNNING) out |= FlagRunning;
  return out;
}

}  // namespace

// Bit i of flags selects kNames[i], matching FlagUp=1 through FlagRunning=32; 17 sets bits 0 and 4
// and gives "up|multicast". Higher bits are ignored.
std::string FlagsString(uint32_t flags) {
  static constexpr const char* kNames[] = {"up", "broadcast", "loopback", "pointtopoint", "multicast", "running"};
  std::string s;
  for (int i = 0; i < 6; i++) {
    if ((flags & (1u << i)) == 0) continue;
    if (!s.empty()) s += '|';
    s += kNames[i];
  }
  return s.empty() ? "0" : s;
}

std::string IPNet::String() const { return IP.String() + "/" + std::to_string(PrefixLen); }

Result<std::vector<Interface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Err("route ip+net: " + ErrnoText(errno));
  std::map<std::string, Interface> byName;
  std::vector<std::string> order;
  auto entry = [&](const ifaddrs* a) -> Interface& {
    // The first entry of a name fixes index and flags; later entries only add addresses.
    // if_nametoindex gives 0 on failure, which sorts first.
    auto [it, added] = byName.try_emplace(a->ifa_name);
    if (added) {
      it->second.Name = a->ifa_name;
      it->second.Index = static_cast<int>(if_nametoindex(a->ifa_name));
      it->second.Flags = ConvertFlags(a->ifa_flags);
      order.push_back(a->ifa_name);
    }
    return it->second;
  };
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An entry without an address still registers its interface, so an interface can be listed
    // with empty Addrs.
    if (a->ifa_name == nullptr) continue;
    Interface& ifc = entry(a);
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* p = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      int plen = 32;
      // Without a netmask the address counts as a single host: /32 here, /128 for IPv6.
      if (a->ifa_netmask != nullptr) {
        plen = PrefixLen(
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr), 4);
      }
      ifc.Addrs.push_back({IP(std::vector<uint8_t>(p, p + 4)), plen});
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto* p = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      int plen = 128;
      if (a->ifa_netmask != nullptr) {
        plen = PrefixLen(
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask)->sin6_addr), 16);
      }
      ifc.Addrs.push_back({IP(std::vector<uint8_t>(p, p + 16)), plen});
    }
  }
  freeifaddrs(list);
  std::vector<Interface> out;
  out.reserve(order.size());
  for (const auto& n : order) out.push_back(std::move(byName[n]));
  // The sort is stable, so interfaces with equal indexes keep their getifaddrs order.
  std::stable_sort(out.begin(), out.end(), [](const Interface& a, const Interface& b) { return a.Index < b.Index; });
  return out;
}

Result<std::vector<IPNet>> InterfaceAddrs() {
  auto ifs = Interfaces();
  if (!ifs) return Err(ifs.error());
  std::vector<IPNet> v4, v6;
  for (const auto& i : *ifs) {
    // Interfaces gives only 4- or 16-byte addresses, so length 4 means IPv4; all IPv4 addresses
    // come first, each family in interface order.
    for (const auto& a : i.Addrs) (a.IP.Len() == 4 ? v4 : v6).push_back(a);
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

}  // namespace zr::platform::net
