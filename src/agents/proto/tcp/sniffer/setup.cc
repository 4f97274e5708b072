/*
 * Builds a ready TcpConnectionSniffer from a live device or from a capture file. Both constructors
 * open a pcap handle, wrap it as the sniffer's packet source and pass it to setup. setup asks that
 * source for its link type and has composeBPF turn the device's binds into a filter. It installs
 * the filter, retrying once with the unescaped protocol keyword, and fills the sniffer's fields
 * only after that succeeds. Every failure that happens once a handle exists closes the handle
 * before returning, so a caller never receives an open source together with an error.
 */
#include "agents/proto/tcp/sniffer/setup.h"

#include <algorithm>

#include "agents/sys/ps/netns.h"
#include "log/log.h"
#include "platform/gofmt/gofmt.h"

namespace zr::agents::proto::tcp::sniffer {

namespace {

using platform::gofmt::Sprintf;

// The backslash makes libpcap read tcp as a protocol name after "ip proto"; setup swaps in plain
// "tcp" when the libpcap in use rejects this form.
constexpr std::string_view kEscapedTcp = "ip proto \\tcp";

std::string HostText(const TcpAddr& a) { return platform::net::IP(a.IP).String(); }

// A bind counts as IPv6 exactly when its address has no IPv4 form.
bool IsIPv6(const TcpAddr& a) { return !platform::net::IP(a.IP).To4(); }

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so replacement text is never rescanned; "dst host
  // a or dst host b" becomes "src host a or src host b".
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
  return s;
}

}  // namespace

Result<ComposedBPF> composeBPF(bool /*ipv6*/, int vlanLevels, int vlanId, uint8_t subsampling,
                               bool /*captureResponses*/, const Netdevice& device, int32_t dlt) {
  // A device with no binds, or one that reports its own error, yields no filter; the message
  // carries device.String(), such as "lo(IsLoopback )".
  if (device.Binds.empty() || !device.Ok()) return Err(Sprintf("composeBPF error: %v", device.String()));
  const int n = subsampling;
  // Above 8 the low byte of the port cannot select fewer connections; the asked scale would lie.
  if (n > kMaxSubsampling) {
    return Err(Sprintf("composeBPF error: subsampling exponent %d is above %d", n, kMaxSubsampling));
  }
  ComposedBPF out;
  out.IPv6 = std::any_of(device.Binds.begin(), device.Binds.end(), IsIPv6);
  // Subsampling keeps a connection only when the low n bits of its client port are zero. n = 3
  // gives "&7", keeping 1 in 8. n = 8 needs no mask because the whole low byte must be zero,
  // keeping 1 in 256. n = 0 adds no clause.
  const std::string mask = (n >= 1 && n <= 7) ? Sprintf("&%d", (1 << n) - 1) : std::string();

  std::string body;
  const int port = device.Port();
  // The compact form, with one port test and one host list per direction, is used only when Port()
  // gives a single port (not -1), there are several binds and no subsampling. The subsampling
  // clause belongs to each bind, so it forces the per-bind form.
  if (port != -1 && device.Binds.size() > 1 && n == 0) {
    std::string hosts;
    for (const auto& b : device.Binds) {
      if (!hosts.empty()) hosts += " or ";
      hosts += "dst host " + HostText(b);
    }
    const std::string srcHosts = ReplaceAll(hosts, "dst", "src");
    body = Sprintf("(dst port %d and (%s)) or (src port %d and (%s))", port, hosts, port, srcHosts);
  } else {
    for (const auto& b : device.Binds) {
      if (!body.empty()) body += " or ";
      const std::string host = HostText(b);
      if (n == 0) {
        // Each bind gives two clauses, packets sent to it and packets it sends, so both directions
        // of its connections pass.
        body += Sprintf("(dst host %s and dst port %d) or (src host %s and src port %d)", host, b.Port, host, b.Port);
      } else if (IsIPv6(b)) {
        // The TCP header right behind the 40-byte IPv6 header: bytes 41 and 43 are the low bytes
        // of its ports.
        body +=
            Sprintf("(dst host %s and dst port %d and ip6[41]%s=0) or (src host %s and src port %d and ip6[43]%s=0)",
                    host, b.Port, mask, host, b.Port, mask);
      } else {
        // tcp[1] is the low byte of the TCP source port and tcp[3] of the destination port, and in
        // both clauses that is the client's port. A connection is therefore kept or dropped as a
        // whole. libpcap's tcp[] offsets apply to IPv4 only, which is why IPv6 binds use ip6[].
        body += Sprintf("(dst host %s and dst port %d and tcp[1]%s=0) or (src host %s and src port %d and tcp[3]%s=0)",
                        host, b.Port, mask, host, b.Port, mask);
      }
    }
  }
  // With any IPv6 bind the prefix is plain "tcp", which matches both families; otherwise "ip proto
  // \tcp" limits the filter to IPv4.
  out.Text = (out.IPv6 ? "tcp and (" : std::string(kEscapedTcp) + " and (") + body + ")";

  if (vlanLevels > 0) {
    // VLAN clauses are built only on Ethernet (link type 1); other link types keep the untagged
    // text and log why.
    if (dlt == 1) {
      const std::string p = "(" + out.Text + ")";
      std::string t = p;
      // libpcap's "vlan" keyword shifts the offsets of everything after it, so each further "(vlan
      // and p)" alternative reaches one more tag level. With vlanLevels 2 and vlanId 100 the text
      // is "p or ((vlan 100) and p) or (vlan and p)"; vlanId is tested only in the first level's
      // clause.
      for (int i = 0; i < vlanLevels; i++) {
        if (i == 0 && vlanId != 0) {
          t += Sprintf(" or ((vlan %d) and %s)", vlanId, p);
        } else {
          t += Sprintf(" or (vlan and %s)", p);
        }
      }
      out.Text = t;
    } else {
      log::Println("Cannot support VLAN in", device.Name, "due to DLT:", dlt, "!= DLT_EN10MB");
    }
  }
  return out;
}

expected<void, SetupError> setup(TcpConnectionSniffer& s, bool ipv6, int vlanLevels, int vlanId,
                                 TcpConnectionHandlerFactory factory, uint8_t subsampling, bool captureResponses,
                                 const Netdevice& device) {
  // The name is recorded before anything can fail, so it is set even on an error return.
  s.device = device.Name;
  // The link type comes from the packet source itself, so VLAN clauses are added only where the
  // handle delivers Ethernet frames.
  auto bpf = composeBPF(ipv6, vlanLevels, vlanId, subsampling, captureResponses, device, s.handle->Datalink());
  if (!bpf) {
    s.handle->Close();
    return unexpected<SetupError>(bpf.error());
  }
  std::string filter = bpf->Text;
  auto n = s.handle->Setfilter(filter);
  // The retry happens only for the "unknown ip proto" error and only when the escaped form is
  // present; any other install failure goes straight to the error path.
  if (!n && n.error().Text().find("unknown ip proto") != std::string::npos &&
      filter.find(kEscapedTcp) != std::string::npos) {
    filter.replace(filter.find(kEscapedTcp), kEscapedTcp.size(), "tcp");
    n = s.handle->Setfilter(filter);
  }
  if (!n) {
    s.handle->Close();
    Error e(Sprintf("Error: setting filter [%s] on %s failed: %s", filter, device.Name, n.error().Text()));
    // A failed filter with an IPv6 bind is tagged ErrorIPv6issue, so the caller can tell it apart
    // and retry with IPv6 off; the message names the last filter tried.
    if (bpf->IPv6) return unexpected<SetupError>(ErrorIPv6issue{std::move(e)});
    return unexpected<SetupError>(std::move(e));
  }
  log::Printf("[%s] Applying filter [%d]: %s", device.Name, *n, filter);
  // Fields are filled only after the filter is installed; a failed setup changes nothing but
  // device.
  s.handlerFactory = std::move(factory);
  s.supportIPv6 = ipv6;
  s.captureResponses = captureResponses;
  s.bindings = device.Binds;
  return {};
}

Result<std::shared_ptr<pcap::Pcap>> CustomPcapOpenLive(const std::string& device, int32_t bufferSize, int32_t snaplen,
                                                       bool promisc, int32_t timeoutMs) {
  // The scope object lives until return, so creating, configuring and activating the handle all
  // happen inside it.
  sys::ps::NetNamespaceScope inNamespace;
  // Logs the failing step, closes the handle if one exists and returns the error, so no failure
  // path leaves a handle open.
  auto fail = [](std::string_view step, const Error& e, const std::shared_ptr<pcap::Pcap>& h) {
    log::Warnln(step, e.Text());
    if (h) h->Close();
    return Err(e);
  };
  auto created = pcap::Pcap::Create(device);
  if (!created) return fail("Create failed:", created.error(), nullptr);
  std::shared_ptr<pcap::Pcap> h = *created;
  if (auto st = h->SetBufferSize(bufferSize); !st) return fail("SetBufferSize failed:", st.error(), h);
  if (auto st = h->SetSnaplen(snaplen); !st) return fail("SetSnaplen failed:", st.error(), h);
  // A refused promiscuous mode is only logged; capture goes on without it.
  if (promisc) {
    if (auto st = h->SetPromisc(true); !st) log::Println("Cannot set promiscuous mode");
  }
  // A time-out below kMinReadTimeoutMs, 0 included, is raised to it. Activation comes last because
  // libpcap takes these options only before activation.
  if (auto st = h->SetTimeout(std::max(timeoutMs, kMinReadTimeoutMs)); !st)
    return fail("SetTimeout failed:", st.error(), h);
  if (auto st = h->Activate(); !st) return fail("Activate failed:", st.error(), h);
  return h;
}

SnifferResult NewTcpConnectionSniffer(const Netdevice& device, int64_t bufferLen, int64_t snapLen, int64_t timeoutMs,
                                      bool ipv6, int vlanLevels, int vlanId, bool captureResponses, uint8_t subsampling,
                                      SynResponseChan synResponses, TcpConnectionHandlerFactory factory) {
  auto s = std::make_shared<TcpConnectionSniffer>();
  s->synResponseChan = std::move(synResponses);
  // Live sniffers are always opened without promiscuous mode.
  auto h = CustomPcapOpenLive(device.Name, static_cast<int32_t>(bufferLen), static_cast<int32_t>(snapLen), false,
                              static_cast<int32_t>(timeoutMs));
  if (!h) return unexpected<SetupError>(Error(Sprintf("Openlive(%s) failed: %s", device.Name, h.error().Text())));
  s->handle = std::make_shared<LibpcapTcpPacketGenerator>(*h);
  // setup has already closed the handle on failure, so its error is simply passed on.
  if (auto st = setup(*s, ipv6, vlanLevels, vlanId, std::move(factory), subsampling, captureResponses, device); !st) {
    return unexpected<SetupError>(st.error());
  }
  return s;
}

SnifferResult NewTcpDumpSniffer(const std::string& fileName, const std::string& binding, bool ipv6, int vlanLevels,
                                int vlanId, bool captureResponses, uint8_t subsampling, SynResponseChan synResponses,
                                TcpConnectionHandlerFactory factory) {
  auto h = pcap::Pcap::OpenOffline(fileName);
  if (!h) return unexpected<SetupError>(Error(Sprintf("OpenOffline(%s,nil) failed: %s", fileName, h.error().Text())));
  auto s = std::make_shared<TcpConnectionSniffer>();
  s->synResponseChan = std::move(synResponses);
  s->handle = std::make_shared<LibpcapTcpPacketGenerator>(*h);
  // A capture file names no device, so the binds resolve against the test device, whose name then
  // appears in the set-up log.
  const Netdevice device = DenormalizeBindings(binding, ipv6, true, std::string(kTestDevice));
  if (auto st = setup(*s, ipv6, vlanLevels, vlanId, std::move(factory), subsampling, captureResponses, device); !st) {
    return unexpected<SetupError>(st.error());
  }
  return s;
}

}  // namespace zr::agents::proto::tcp::sniffer
