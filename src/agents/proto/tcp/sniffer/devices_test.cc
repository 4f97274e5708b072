/*
 * Checks bind resolution, device selection and interface logging against a fixed table of
 * interfaces. Before each test the fixture installs TableEnv and clears the once-only log flags,
 * and afterwards it puts the system environment back. Because of that, the last test, which is not
 * a fixture test, reads this host's real interfaces. Most cases compare Netdevice::String, which
 * shows binds in their sorted order, and the log tests capture lines through LogLines.
 */
#include "agents/proto/tcp/sniffer/devices.h"

#include <gtest/gtest.h>

#include "platform/net/resolve.h"
#include "testing/log_lines.h"

namespace zr::agents::proto::tcp::sniffer {
namespace {

using platform::net::Interface;
using platform::net::IPNet;
using platform::net::ParseIP;
using zr::testing::LogLines;

// Dereferences ParseIP without checking, so only valid address literals may be passed.
IPNet Net(const char* ip, int len) { return IPNet{*ParseIP(ip), len}; }

// lo, eth0 and an IPv6-only interface; "any" carries 127.0.0.1/8, 10.0.0.5/24 and ::1/128.
detail::NetEnv TableEnv() {
  detail::NetEnv e;
  e.interfaces = [] {
    return Result<std::vector<Interface>>(std::vector<Interface>{
        {1, "lo", platform::net::FlagUp | platform::net::FlagLoopback, {Net("127.0.0.1", 8), Net("::1", 128)}},
        {2, "eth0", platform::net::FlagUp, {Net("10.0.0.5", 24), Net("fe80::1", 64), Net("2001:db8::5", 64)}},
        {3, "eth1", platform::net::FlagUp, {Net("10.0.0.5", 24), Net("192.168.1.9", 24), Net("169.254.0.1", 16)}},
        {4, "v6only", platform::net::FlagUp, {Net("2001:db8::9", 64)}},
        {5, "bare", platform::net::FlagUp, {}},
        {6, "broken", platform::net::FlagUp, {}},
        {7, "anyaddr", platform::net::FlagUp, {Net("::", 0)}},
    });
  };
  e.addrs = [](const Interface& i) -> Result<std::vector<IPNet>> {
    if (i.Name == "broken") return Err("route ip+net: no such device");
    return i.Addrs;
  };
  e.interfaceAddrs = [] {
    return Result<std::vector<IPNet>>(std::vector<IPNet>{Net("127.0.0.1", 8), Net("10.0.0.5", 24), Net("::1", 128)});
  };
  e.resolveTCPAddr = [](std::string_view a) -> Result<platform::net::TCPAddr> {
    if (a == "db.example:5432") return platform::net::TCPAddr{platform::net::IPv4(10, 0, 0, 5), 5432};
    return platform::net::ResolveTCPAddr(a);
  };
  // A single loopback entry, enough for the IFlist/pcap line checked later.
  e.pcapDevices = [] {
    pcap::Interface lo;
    lo.Name = "lo";
    lo.Flags = pcap::kFlagUp | pcap::kFlagLoopback;
    lo.Addresses = {{127, 0, 0, 1}};
    return Result<std::vector<pcap::Interface>>(std::vector<pcap::Interface>{lo});
  };
  return e;
}

class DevicesTest : public ::testing::Test {
 protected:
  // The flags are cleared after the table is installed, so each test's first call logs the table's
  // interfaces.
  void SetUp() override {
    detail::SetNetEnvForTest(TableEnv());
    detail::ResetLogOnceForTest();
  }
  // Restoring the system environment lets the later non-fixture test see this host.
  void TearDown() override { detail::SetNetEnvForTest(detail::SystemNetEnv()); }
};

TEST_F(DevicesTest, Denormalize) {
  const struct {
    const char* device;
    const char* binding;
    bool ipv6;
    const char* want;  // the device's String
  } cases[] = {
      {"any", "0.0.0.0:5432", false, "any(10.0.0.5:5432 | 127.0.0.1:5432)"},
      {"any", "[::]:5432", false, "any(10.0.0.5:5432 | 127.0.0.1:5432)"},
      {"any", "[::]:5432", true, "any(10.0.0.5:5432 | 127.0.0.1:5432 | [::1]:5432)"},
      {"any", "0.0.0.0:5432", true, "any(10.0.0.5:5432 | 127.0.0.1:5432)"},
      {"any", "[2001:db8::1]:5432", false, "any()"},
      {"any", "[2001:db8::1]:5432", true, "any([2001:db8::1]:5432)"},
      {"any", "127.0.0.1:5432,127.0.0.1:5432,db.example:5432", false, "any(10.0.0.5:5432 | 127.0.0.1:5432)"},
      {"any", "10.0.0.1:5432,nonsense,10.0.0.1:99999", false, "any(10.0.0.1:5432)"},
      {"any", "10.0.0.1:5433,10.0.0.1:5432", false, "any(10.0.0.1:5432 | 10.0.0.1:5433)"},
      {"ZRtestDEV", "127.0.0.1:5432", false, "ZRtestDEV(127.0.0.1:5432)"},
      {"ZRtestDEV", "10.0.0.1:5432", false, "ZRtestDEV(10.0.0.1:5432)"},
      {"ZRtestDEV", "0.0.0.0:5432", true, "ZRtestDEV(127.0.0.1:5432)"},
      {"ZRtestDEV", "[::]:5432", true, "ZRtestDEV(127.0.0.1:5432 | [::1]:5432)"},
      {"lo", "0.0.0.0:5432", false, "lo(IsLoopback 127.0.0.1:5432)"},
      {"eth0", "[::]:5432", true, "eth0(10.0.0.5:5432 | [2001:db8::5]:5432 | [fe80::1]:5432)"},
      {"eth1", "0.0.0.0:1", false, "eth1(10.0.0.5:1 | 169.254.0.1:1 | 192.168.1.9:1)"},
      {"v6only", "0.0.0.0:5432", false, "v6only()"},
      {"v6only", "[::]:5432", true, "v6only([2001:db8::9]:5432)"},
      {"anyaddr", "[::]:5432", false, "anyaddr()"},
      {"anyaddr", "[::]:5432", true, "anyaddr([::]:5432)"},
      {"bare", "0.0.0.0:5432", false, "bare()"},
      {"broken", "0.0.0.0:5432", false, "broken()"},
      {"nosuch", "0.0.0.0:5432", false, "nosuch()"},
  };
  for (const auto& c : cases) {
    // Quiet is true here, so the loop writes no log lines.
    const Netdevice d = DenormalizeBindings(c.binding, c.ipv6, true, c.device);
    EXPECT_EQ(d.String(), c.want) << c.device << " " << c.binding << " " << c.ipv6;
    // The empty results for bare, broken and nosuch are devices without binds, not errors.
    EXPECT_FALSE(d.Err) << c.device;
  }
}

TEST_F(DevicesTest, DeviceErrors) {
  auto e = TableEnv();
  // A failed "any" listing: its error text is copied into Err after the device name.
  e.interfaceAddrs = [] { return Result<std::vector<IPNet>>(Err("route ip+net: netlinkrib: permission denied")); };
  detail::SetNetEnvForTest(e);
  Netdevice d = DenormalizeBindings("0.0.0.0:5432", false, true, "any");
  ASSERT_TRUE(d.Err);
  EXPECT_EQ(d.Err->Text(), "iface any error retrieving addresses: route ip+net: netlinkrib: permission denied");
  EXPECT_EQ(d.String(), "any(Error )");

  // An empty list is an error too; the text ends after the colon because there is no cause.
  e.interfaceAddrs = [] { return Result<std::vector<IPNet>>(std::vector<IPNet>{}); };
  detail::SetNetEnvForTest(e);
  d = DenormalizeBindings("0.0.0.0:5432", false, true, "any");
  ASSERT_TRUE(d.Err);
  EXPECT_EQ(d.Err->Text(), "iface any error retrieving addresses: ");

  // The only address has a default IP whose text does not parse, so no family is found.
  e.interfaceAddrs = [] { return Result<std::vector<IPNet>>(std::vector<IPNet>{IPNet{platform::net::IP(), 0}}); };
  detail::SetNetEnvForTest(e);
  d = DenormalizeBindings("0.0.0.0:5432", false, true, "any");
  ASSERT_TRUE(d.Err);
  EXPECT_EQ(d.Err->Text(), "iface any does not support IPv4 nor IPv6");
  // GetCaptureDevices drops the errored "any" device, leaving nothing.
  EXPECT_TRUE(GetCaptureDevices("", "0.0.0.0:5432", false, true).empty());
}

TEST_F(DevicesTest, LinesAndQuiet) {
  {
    LogLines logs(log::DEBUG);
    DenormalizeBindings("10.0.0.1,[2001:db8::1]:5432,[::]:5432", false, true, "any");
    EXPECT_TRUE(logs.Lines().empty());
  }
  LogLines logs(log::DEBUG);
  DenormalizeBindings("10.0.0.1,[2001:db8::1]:5432,127.0.0.1:5433", false, false, "any");
  const std::vector<std::string> want = {
      "[INFO] bindingscsv 10.0.0.1,[2001:db8::1]:5432,127.0.0.1:5433 iface any",
      "[INFO] iface any addresses: [127.0.0.1/8 10.0.0.5/24 ::1/128]",
      "[WARN] Unable to resolve TCP address 10.0.0.1: address 10.0.0.1: missing port in address",
      "[INFO] ResolveTCPAddr [2001:db8::1]:5432 => [2001:db8::1]:5432 (IPv6) -- skipping (specific IPv6)",
      "[INFO] ResolveTCPAddr 127.0.0.1:5433 => 127.0.0.1:5433 (IPv4)",
      "[DEBUG] ip 127.0.0.1 (IPv4)",
      "[INFO] Bind: 127.0.0.1:5433 (IPv4)",
  };
  EXPECT_EQ(logs.Lines(), want);

  logs.Clear();
  DenormalizeBindings("[::]:5432", false, false, "any");
  const std::vector<std::string> want2 = {
      "[INFO] bindingscsv [::]:5432 iface any",
      "[INFO] iface any addresses: [127.0.0.1/8 10.0.0.5/24 ::1/128]",
      "[INFO] ResolveTCPAddr [::]:5432 => [::]:5432 (IPv6) => 0.0.0.0:5432 (IPv4)",
      "[DEBUG] tcpAddr IP IsUnspecified",
      "[DEBUG] if 127.0.0.1/8 ip 127.0.0.1 (IPv4)",
      "[DEBUG] if 10.0.0.5/24 ip 10.0.0.5 (IPv4)",
      "[DEBUG] if ::1/128 ip ::1 (IPv6) -- skipping (bind is IPv4)",
      "[INFO] Bind: 10.0.0.5:5432 (IPv4)",
      "[INFO] Bind: 127.0.0.1:5432 (IPv4)",
  };
  EXPECT_EQ(logs.Lines(), want2);

  logs.Clear();
  DenormalizeBindings("10.0.0.1:1", false, false, "v6only");
  // The note appears because SetUp reset its flag and the earlier calls in this test only used
  // "any".
  EXPECT_TRUE(logs.Has("[INFO] Using net package to list network interfaces"));
  EXPECT_TRUE(logs.Has("[INFO] iface v6only has addr: [2001:db8::9/64]"));
  EXPECT_TRUE(logs.Has("[INFO] ResolveTCPAddr 10.0.0.1:1 => 10.0.0.1:1 (IPv4) -- skipping (iface !IPv4)"));
  logs.Clear();
  DenormalizeBindings("10.0.0.1:1", false, false, "nosuch");
  // An unknown name returns right after the lookup, so only two lines are written.
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{"[INFO] bindingscsv 10.0.0.1:1 iface nosuch", "[INFO] no iface matches nosuch"}));
  logs.Clear();
  // No Clear between these checks; Has looks through the accumulated lines.
  DenormalizeBindings("10.0.0.1:1", false, false, "broken");
  EXPECT_TRUE(logs.Has("[INFO] iface broken err: route ip+net: no such device"));
  DenormalizeBindings("10.0.0.1:1", false, false, "bare");
  EXPECT_TRUE(logs.Has("[INFO] iface bare has no addr"));
  DenormalizeBindings("10.0.0.1:1", false, false, "ZRtestDEV");
  EXPECT_TRUE(logs.Has("[INFO] testing device addr: [127.0.0.1 ::1]"));
}

TEST_F(DevicesTest, CaptureDevicesAndInterfaceLines) {
  LogLines logs(log::INFO);
  // This first call also logs both interface lists; the Has checks below are given fragments of
  // those lines.
  auto devs = GetCaptureDevices("", "0.0.0.0:5432", false, true);
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0].String(), "any(10.0.0.5:5432 | 127.0.0.1:5432)");
  EXPECT_TRUE(logs.Has("[INFO] IFlist/pcap: <Iface: lo Flags: up|loopback Addrs: [127.0.0.1]>"));
  EXPECT_TRUE(logs.Has("[INFO] IFlist/net: <Iface: lo Flags: up|loopback Addrs: [127.0.0.1/8 ::1/128]> <Iface: eth0"));
  EXPECT_TRUE(logs.Has("<Iface: broken Flags: up Addrs: []>"));
  logs.Clear();
  // bare has no addresses but no error, so it is kept with empty binds.
  devs = GetCaptureDevices("bare", "0.0.0.0:5432", false, true);
  ASSERT_EQ(devs.size(), 1u);  // kept without binds
  EXPECT_TRUE(devs[0].Binds.empty());
  // The flag is already set, so the second call logs no lists.
  EXPECT_FALSE(logs.Has("IFlist"));  // once per process

  auto e = TableEnv();
  // Failing pcap and empty net lists; the flag is then cleared so logInterfacesInfo logs both
  // warnings.
  e.pcapDevices = [] { return Result<std::vector<pcap::Interface>>(Err("socket: permission denied")); };
  e.interfaces = [] { return Result<std::vector<Interface>>(std::vector<Interface>{}); };
  detail::SetNetEnvForTest(e);
  detail::ResetLogOnceForTest();
  logInterfacesInfo();
  EXPECT_TRUE(logs.Has("[WARN] IFlist/pcap: cannot list network interfaces: socket: permission denied"));
  EXPECT_TRUE(logs.Has("[WARN] IFlist/net: no network interfaces detected"));
}

TEST_F(DevicesTest, PortAndString) {
  // Aggregate order is Name, Binds, IsLoopback, Err.
  Netdevice d{"lo", {TcpAddr{{127, 0, 0, 1}, 5432}}, true, std::nullopt};
  EXPECT_EQ(d.String(), "lo(IsLoopback 127.0.0.1:5432)");
  EXPECT_EQ(d.Port(), 5432);
  d.Binds.push_back(TcpAddr{{127, 0, 0, 1}, 5433});
  EXPECT_EQ(d.Port(), -1);
  EXPECT_EQ(d.String(), "lo(IsLoopback 127.0.0.1:5432 | 127.0.0.1:5433)");
  EXPECT_EQ(Netdevice{}.Port(), -1);
}

TEST_F(DevicesTest, SniffableDeviceIPs) {
  // Appends each IP's byte length, showing IPv4 results stored in 4-byte form and IPv6 ones in 16.
  auto texts = [](const std::vector<platform::net::IP>& v) {
    std::vector<std::string> out;
    for (const auto& ip : v) out.push_back(ip.String() + "/" + std::to_string(ip.Len()));
    return out;
  };
  EXPECT_EQ(texts(SniffableDeviceIPs("eth", false)), (std::vector<std::string>{"10.0.0.5/4", "192.168.1.9/4"}));
  EXPECT_EQ(texts(SniffableDeviceIPs("eth", true)),
            (std::vector<std::string>{"10.0.0.5/4", "2001:db8::5/16", "192.168.1.9/4"}));
  EXPECT_EQ(texts(SniffableDeviceIPs("^v6", true)), (std::vector<std::string>{"2001:db8::9/16"}));
  // lo carries only loopback addresses, which are not global unicast.
  EXPECT_TRUE(SniffableDeviceIPs("lo", true).empty());
  // "(" does not compile, so the result is empty.
  EXPECT_TRUE(SniffableDeviceIPs("(", false).empty());
}

// Not a fixture test: it uses the environment the slot holds, which is the system one at start and
// after every fixture TearDown.
TEST(DevicesSystem, LoopbackOfThisHost) {
  const Netdevice d = DenormalizeBindings("0.0.0.0:5432", false, true, "lo");
  EXPECT_EQ(d.String(), "lo(IsLoopback 127.0.0.1:5432)");
}

}  // namespace
}  // namespace zr::agents::proto::tcp::sniffer
