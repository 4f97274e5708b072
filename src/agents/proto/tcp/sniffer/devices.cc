/*
 * Works out which TCP endpoints to capture on each capture device. GetCaptureDevices logs the
 * interface lists once, then calls DenormalizeBindings for the named device or for "any".
 * DenormalizeBindings gathers that device's addresses and resolves each comma-separated bind. It
 * keeps or drops each bind by IP family, expands wildcard binds into the device's addresses, and
 * returns them without duplicates, sorted. Every system query goes through a NetEnv that each call
 * copies from a guarded slot, so tests can install tables with SetNetEnvForTest.
 */
#include "agents/proto/tcp/sniffer/devices.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "agents/sys/ps/netns.h"
#include "log/log.h"
#include "platform/net/resolve.h"
#include "platform/strings/strings.h"
#include "platform/sync/guarded.h"

namespace zr::agents::proto::tcp::sniffer {

namespace {

using platform::net::IP;
using platform::net::IPNet;

// The system's unless a test set one. Never destroyed: capture set-up may still ask during exit.
platform::sync::Guarded<detail::NetEnv, platform::sync::BlockingMutex>& EnvSlot() {
  // The mutex serializes the Store in SetNetEnvForTest against the Load that every function here
  // does through Env.
  static auto* env = new platform::sync::Guarded<detail::NetEnv, platform::sync::BlockingMutex>(detail::SystemNetEnv());
  return *env;
}

// exchange(true) returns the old value, so only the first caller after start or after
// ResetLogOnceForTest sees false and logs.
std::atomic<bool> loggedInterfaces{false};
// The same once-only switch, for the note printed when a named device is looked up through the
// interface list.
std::atomic<bool> loggedNetPackage{false};

// Returns the NetEnv by value, so a caller keeps one set of functions for its whole call even if a
// test stores another meanwhile.
detail::NetEnv Env() { return EnvSlot().Load(); }

// The IP of an address text: the part before "/".
std::optional<IP> AddrIP(const std::string& text) {
  return platform::net::ParseIP(std::string_view(text).substr(0, text.find('/')));
}

TcpAddr ToTcpAddr(const IP& ip, int port) { return TcpAddr{ip.Bytes(), port}; }

std::vector<std::string> Texts(const std::vector<IPNet>& v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& a : v) out.push_back(a.String());
  return out;
}

}  // namespace

std::string TcpAddrString(const TcpAddr& a) { return platform::net::TCPAddr{IP(a.IP), a.Port}.String(); }

// Compares every bind with the first: ports {5432, 5432} give 5432, {5432, 5433} give -1.
int Netdevice::Port() const {
  if (Binds.empty()) return -1;
  for (const auto& b : Binds) {
    if (b.Port != Binds.front().Port) return -1;
  }
  return Binds.front().Port;
}

// Each flag ends with a space, so an errored device with no binds prints as "any(Error )".
std::string Netdevice::String() const {
  std::string flags;
  if (Err) flags += "Error ";
  if (IsLoopback) flags += "IsLoopback ";
  std::vector<std::string> binds;
  for (const auto& b : Binds) binds.push_back(TcpAddrString(b));
  return Name + "(" + flags + platform::strings::Join(binds, " | ") + ")";
}

const std::vector<std::string>& NetworkDevices() {
  static const std::vector<std::string> devices = {"any"};
  return devices;
}

// Only devices carrying Err are dropped; one that matched nothing or had no addresses comes back
// with no binds and is kept.
std::vector<Netdevice> GetCaptureDevices(const std::string& device, const std::string& binding, bool ipv6, bool quiet) {
  logInterfacesInfo();
  const std::vector<std::string> names = device.empty() ? NetworkDevices() : std::vector<std::string>{device};
  std::vector<Netdevice> out;
  for (const auto& n : names) {
    Netdevice d = DenormalizeBindings(binding, ipv6, quiet, n);
    if (d.Ok()) out.push_back(std::move(d));
  }
  return out;
}

Netdevice DenormalizeBindings(const std::string& binding, bool ipv6, bool quiet, const std::string& device) {
  // Held for the whole call, so the interface queries and resolutions below run inside the joined
  // network namespace.
  sys::ps::NetNamespaceScope inNamespace;
  // Quiet scales each level by 99; the quiet test sees none of this function's lines even with
  // DEBUG logging on.
  const int k = quiet ? 99 : 1;
  const int kInfo = log::INFO.Int() * k, kWarn = log::WARN.Int() * k, kDebug = log::DEBUG.Int() * k;
  const detail::NetEnv e = Env();

  log::Writef(kInfo, "bindingscsv %s iface %s", binding, device);
  const auto pieces = platform::strings::Split(binding, ",");
  const std::vector<std::string> binds(pieces.begin(), pieces.end());

  Netdevice nd;
  nd.Name = device;
  std::vector<std::string> addrs;
  if (device == kTestDevice) {
    addrs = {"127.0.0.1", "::1"};
    log::Writef(kInfo, "testing device addr: %v", addrs);
  } else if (device == "any") {
    // A failed or empty list becomes Err, with nothing after the colon in the empty case, so
    // GetCaptureDevices leaves "any" out.
    auto list = e.interfaceAddrs();
    if (!list || list->empty()) {
      nd.Err = Error(platform::gofmt::Sprintf("iface %s error retrieving addresses: %s", device,
                                              list ? std::string() : list.error().Text()));
      log::Writef(kWarn, "%s", nd.Err->Text());
      return nd;
    }
    addrs = Texts(*list);
    log::Writef(kInfo, "iface %s addresses: %v", device, addrs);
  } else {
    if (!loggedNetPackage.exchange(true)) log::Writef(kInfo, "Using net package to list network interfaces");
    auto ifs = e.interfaces();
    const platform::net::Interface* found = nullptr;
    if (ifs) {
      for (const auto& i : *ifs) {
        if (i.Name == device) {
          found = &i;
          break;
        }
      }
    }
    // A failed interface listing looks the same as no match: the device returns with neither binds
    // nor error.
    if (found == nullptr) {
      log::Writef(kInfo, "no iface matches %s", device);
      return nd;
    }
    // Set before the address lookups, so the early returns below still report the loopback flag.
    nd.IsLoopback = (found->Flags & platform::net::FlagLoopback) != 0;
    auto list = e.addrs(*found);
    if (!list) {
      log::Writef(kInfo, "iface %s err: %s", device, list.error().Text());
      return nd;
    }
    if (list->empty()) {
      log::Writef(kInfo, "iface %s has no addr", device);
      return nd;
    }
    addrs = Texts(*list);
    log::Writef(kInfo, "iface %s has addr: %v", device, addrs);
  }

  bool carriesV4 = false, carriesV6 = false;
  std::vector<std::string> usable;
  for (const auto& a : addrs) {
    auto ip = AddrIP(a);
    if (!ip) continue;
    if (ip->To4()) {
      carriesV4 = true;
    } else {
      carriesV6 = true;
      if (ip->IsUnspecified()) carriesV4 = true;
    }
    usable.push_back(a);
  }
  if (!carriesV4 && !carriesV6) {
    nd.Err = Error(platform::gofmt::Sprintf("iface %s does not support IPv4 nor IPv6", device));
    log::Writef(kInfo, "%s", nd.Err->Text());
    return nd;
  }

  std::map<std::string, TcpAddr> result;  // by text: no duplicates, sorted
  auto add = [&](const IP& ip, int port) {
    TcpAddr a = ToTcpAddr(ip, port);
    result.emplace(TcpAddrString(a), std::move(a));
  };
  for (const auto& bind : binds) {
    // A failure (no port, port out of range, unknown name) only skips this bind, with a warning.
    auto resolved = e.resolveTCPAddr(bind);
    if (!resolved) {
      log::Writef(kWarn, "Unable to resolve TCP address %s: %s", bind, resolved.error().Text());
      continue;
    }
    platform::net::TCPAddr addr = *resolved;
    const bool unspecified = addr.IP.IsUnspecified();
    bool isV4;
    if (auto v4 = addr.IP.To4()) {
      addr.IP = *v4;
      if (!carriesV4) {
        log::Writeln(kInfo, "ResolveTCPAddr", bind, "=>", addr, "(IPv4) -- skipping (iface !IPv4)");
        continue;
      }
      log::Writeln(kInfo, "ResolveTCPAddr", bind, "=>", addr, "(IPv4)");
      isV4 = true;
    } else if (ipv6 && carriesV6) {
      log::Writeln(kInfo, "ResolveTCPAddr", bind, "=>", addr, "(IPv6)");
      isV4 = false;
    } else if (unspecified) {
      const platform::net::TCPAddr v4{platform::net::IPv4(0, 0, 0, 0), addr.Port};
      log::Writeln(kInfo, "ResolveTCPAddr", bind, "=>", addr, "(IPv6) =>", v4, "(IPv4)");
      addr = v4;
      isV4 = true;
    } else {
      log::Writeln(kInfo, "ResolveTCPAddr", bind, "=>", addr, "(IPv6) -- skipping (specific IPv6)");
      continue;
    }

    if (!unspecified) {
      log::Writef(kDebug, isV4 ? "ip %s (IPv4)" : "ip %s (IPv6)", addr.IP);
      add(addr.IP, addr.Port);
      continue;
    }
    log::Writeln(kDebug, "tcpAddr IP IsUnspecified");
    for (const auto& text : usable) {
      auto ip = AddrIP(text);
      if (!ip) {
        log::Writeln(kInfo, "if", text, "unable to parse");
        continue;
      }
      if (auto v4 = ip->To4()) {
        log::Writeln(kDebug, "if", text, "ip", *ip, "(IPv4)");
        add(*v4, addr.Port);
      } else if (isV4) {
        log::Writeln(kDebug, "if", text, "ip", *ip, "(IPv6) -- skipping (bind is IPv4)");
      } else if (ipv6) {
        log::Writeln(kDebug, "if", text, "ip", *ip, "(IPv6)");
        add(*ip, addr.Port);
      } else if (!ip->IsUnspecified()) {
        log::Writeln(kDebug, "if", text, "ip", *ip, "(IPv6) -- skipping");
      } else {
        log::Writeln(kDebug, "if", text, "ip", "::", "(IPv6) =>", "0.0.0.0", "(IPv4)");
        add(platform::net::IPv4(0, 0, 0, 0), addr.Port);
      }
    }
  }
  // Map order gives Binds their sorted order; a 4-byte IP, as stored from To4, is labelled IPv4.
  for (auto& [text, a] : result) {
    log::Writef(kInfo, a.IP.size() == 4 ? "Bind: %s (IPv4)" : "Bind: %s (IPv6)", text);
    nd.Binds.push_back(std::move(a));
  }
  return nd;
}

// Unlike bind expansion, this keeps only global unicast addresses, dropping loopback and
// link-local ones. Results follow interface order, then address order, and IPv4 ones are stored in
// 4-byte form.
std::vector<IP> SniffableDeviceIPs(const std::string& pattern, bool ipv6) {
  sys::ps::NetNamespaceScope inNamespace;
  RE2::Options opts;
  // An invalid pattern returns an empty list without RE2 logging its own error.
  opts.set_log_errors(false);
  const RE2 re(pattern, opts);
  std::vector<IP> out;
  if (!re.ok()) return out;
  const detail::NetEnv e = Env();
  auto ifs = e.interfaces();
  if (!ifs) return out;
  std::vector<std::string> seen;
  for (const auto& i : *ifs) {
    // PartialMatch finds the pattern anywhere in the name, so "eth" matches both eth0 and eth1.
    if (!RE2::PartialMatch(i.Name, re)) continue;
    auto addrs = e.addrs(i);
    // An interface whose addresses cannot be read is skipped without ending the search.
    if (!addrs) continue;
    for (const auto& a : *addrs) {
      auto ip = AddrIP(a.String());
      if (!ip || !ip->IsGlobalUnicast()) continue;
      auto v4 = ip->To4();
      if (!v4 && !ipv6) continue;
      const IP keep = v4 ? *v4 : *ip;
      const std::string text = keep.String();
      if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
      seen.push_back(text);
      out.push_back(keep);
    }
  }
  return out;
}

// The libpcap list and the system list are handled separately: failing to get one still logs the
// other.
void logInterfacesInfo() {
  if (loggedInterfaces.exchange(true)) return;
  sys::ps::NetNamespaceScope inNamespace;
  const detail::NetEnv e = Env();
  if (auto devs = e.pcapDevices(); !devs) {
    log::Warnf("IFlist/pcap: cannot list network interfaces: %v", devs.error());
  } else if (devs->empty()) {
    log::Warnf("IFlist/pcap: no network interfaces detected");
  } else {
    std::string line = "IFlist/pcap:";
    for (const auto& d : *devs) {
      std::vector<IP> ips;
      for (const auto& a : d.Addresses) ips.emplace_back(a);
      line += platform::gofmt::Sprintf(" <Iface: %s Flags: %s Addrs: %v>", d.Name, platform::net::FlagsString(d.Flags),
                                       ips);
    }
    log::Printf("%s", line);
  }
  if (auto ifs = e.interfaces(); !ifs) {
    log::Warnf("IFlist/net: cannot list network interfaces: %v", ifs.error());
  } else if (ifs->empty()) {
    log::Warnf("IFlist/net: no network interfaces detected");
  } else {
    std::string line = "IFlist/net:";
    for (const auto& i : *ifs) {
      // An interface whose addresses fail to load is printed with Addrs: [].
      auto addrs = e.addrs(i);
      line += platform::gofmt::Sprintf(" <Iface: %s Flags: %s Addrs: %v>", i.Name, platform::net::FlagsString(i.Flags),
                                       addrs ? Texts(*addrs) : std::vector<std::string>{});
    }
    log::Printf("%s", line);
  }
}

namespace detail {

NetEnv SystemNetEnv() {
  NetEnv e;
  e.interfaces = [] { return platform::net::Interfaces(); };
  // Returns the addresses already stored on the Interface record rather than querying again.
  e.addrs = [](const platform::net::Interface& i) -> Result<std::vector<IPNet>> { return i.Addrs; };
  e.interfaceAddrs = [] { return platform::net::InterfaceAddrs(); };
  e.resolveTCPAddr = [](std::string_view a) { return platform::net::ResolveTCPAddr(a); };
  e.pcapDevices = [] { return pcap::FindAllDevs(); };
  return e;
}

// Calls already running keep the copy of the environment they took through Env.
void SetNetEnvForTest(NetEnv e) { EnvSlot().Store(std::move(e)); }

void ResetLogOnceForTest() {
  loggedInterfaces = false;
  loggedNetPackage = false;
}

}  // namespace detail

}  // namespace zr::agents::proto::tcp::sniffer
