#pragma once
// Capture devices and the resolution of the watched binds against the addresses each device
// carries: unspecified binds (0.0.0.0, ::) expand to the device's addresses, IPv6 binds are kept
// only when the capture supports IPv6. Every operation that asks the system for interfaces or
// addresses runs inside the joined network namespace.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/pcap/pcap.h"
#include "agents/proto/tcp/sniffer/sniffer.h"
#include "platform/error.h"
#include "platform/net/iface.h"
#include "platform/net/ip.h"

namespace zr::agents::proto::tcp::sniffer {

// The device that stands for a capture file: its addresses are 127.0.0.1 and ::1.
inline constexpr std::string_view kTestDevice = "ZRtestDEV";

struct Netdevice {
  std::string Name;
  std::vector<TcpAddr> Binds;  // no duplicates, sorted by their text
  bool IsLoopback = false;
  std::optional<Error> Err;  // why the device cannot be used (then no binds)
  bool Ok() const { return !Err.has_value(); }

  // The port all binds share; -1 without binds or when they differ.
  int Port() const;
  // "name(flags binds)": "Error " and "IsLoopback " flags, the binds joined with " | ".
  std::string String() const;
};

// "1.2.3.4:5432" or "[::1]:5432".
std::string TcpAddrString(const TcpAddr& a);

// The devices to capture on when none is named: "any".
const std::vector<std::string>& NetworkDevices();

// The devices (the named one, or NetworkDevices) with their resolved binds; devices that carry
// an error are left out. Logs the interface lists the first time.
std::vector<Netdevice> GetCaptureDevices(const std::string& device, const std::string& binding, bool ipv6, bool quiet);
// The comma-separated binds resolved for one device. Quiet writes no line at all.
Netdevice DenormalizeBindings(const std::string& binding, bool ipv6, bool quiet, const std::string& device);
// The global unicast addresses of the interfaces whose names match pattern (IPv6 ones only with
// ipv6), without repeats.
std::vector<platform::net::IP> SniffableDeviceIPs(const std::string& pattern, bool ipv6);
// Logs libpcap's and the system's interface lists, once per process.
void logInterfacesInfo();

namespace detail {
// Where the device functions get their facts from; tests put tables in place.
struct NetEnv {
  std::function<Result<std::vector<platform::net::Interface>>()> interfaces;
  // The addresses of one interface of that list.
  std::function<Result<std::vector<platform::net::IPNet>>(const platform::net::Interface&)> addrs;
  // Every address of every interface (device "any").
  std::function<Result<std::vector<platform::net::IPNet>>()> interfaceAddrs;
  std::function<Result<platform::net::TCPAddr>(std::string_view)> resolveTCPAddr;
  std::function<Result<std::vector<pcap::Interface>>()> pcapDevices;
};
// The system's facts.
NetEnv SystemNetEnv();
void SetNetEnvForTest(NetEnv env);
// The once-only log switches off again.
void ResetLogOnceForTest();
}  // namespace detail

}  // namespace zr::agents::proto::tcp::sniffer
