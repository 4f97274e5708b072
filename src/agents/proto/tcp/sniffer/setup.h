#pragma once
// Building a ready sniffer: open the packet source (a live device or a capture file), compose
// the BPF filter that lets through only the TCP traffic of the watched binds, install it, and
// fill the sniffer's set-up fields.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agents/proto/pcap/pcap.h"
#include "agents/proto/tcp/sniffer/devices.h"
#include "agents/proto/tcp/sniffer/handler.h"
#include "agents/proto/tcp/sniffer/sniffer.h"
#include "platform/chan/chan.h"
#include "platform/clock/clock.h"
#include "platform/error.h"

namespace zr::agents::proto::tcp::sniffer {

// The error of a filter that named an IPv6 address and could not be installed: the driver
// retries once with IPv6 off. Its text is the wrapped error's.
struct ErrorIPv6issue {
  Error Wrapped;
  const std::string& Text() const { return Wrapped.Text(); }
};

// An error of sniffer set-up: plain, or an ErrorIPv6issue.
class SetupError {
 public:
  SetupError() = default;
  SetupError(Error e) : err_(std::move(e)) {}                                // NOLINT(google-explicit-constructor)
  SetupError(ErrorIPv6issue e) : err_(std::move(e.Wrapped)), ipv6_(true) {}  // NOLINT
  const std::string& Text() const { return err_.Text(); }
  const std::string& String() const { return err_.Text(); }
  const Error& Err() const { return err_; }
  // The ErrorIPv6issue, when it is one.
  std::optional<ErrorIPv6issue> AsIPv6issue() const {
    return ipv6_ ? std::optional<ErrorIPv6issue>(ErrorIPv6issue{err_}) : std::nullopt;
  }

 private:
  Error err_;
  bool ipv6_ = false;
};

using SnifferPtr = std::shared_ptr<TcpConnectionSniffer>;
using SnifferResult = expected<SnifferPtr, SetupError>;
using SynResponseChan = std::shared_ptr<platform::chan::Chan<platform::clock::Duration>>;

// The smallest read time-out handed to libpcap.
inline constexpr int kMinReadTimeoutMs = 10;
// Subsampling keeps one connection in 2^n; n above this is refused.
inline constexpr int kMaxSubsampling = 8;

// The filter text and whether an IPv6 bind took part.
struct ComposedBPF {
  std::string Text;
  bool IPv6 = false;
};

// The BPF filter of a device's binds. VLAN clauses are added only on Ethernet (DLT 1). The IPv6
// and capture-responses switches do not change the text.
Result<ComposedBPF> composeBPF(bool ipv6, int vlanLevels, int vlanId, uint8_t subsampling, bool captureResponses,
                               const Netdevice& device, int32_t dlt);

// The common second half of both constructors: compose and install the filter on the sniffer's
// packet source and fill its set-up fields. On failure the source is closed.
expected<void, SetupError> setup(TcpConnectionSniffer& s, bool ipv6, int vlanLevels, int vlanId,
                                 TcpConnectionHandlerFactory factory, uint8_t subsampling, bool captureResponses,
                                 const Netdevice& device);

// A live handle, activated, inside the joined network namespace. The read time-out is at least
// kMinReadTimeoutMs. On failure nothing stays open.
Result<std::shared_ptr<pcap::Pcap>> CustomPcapOpenLive(const std::string& device, int32_t bufferSize, int32_t snaplen,
                                                       bool promisc, int32_t timeoutMs);

// A sniffer on a live device.
SnifferResult NewTcpConnectionSniffer(const Netdevice& device, int64_t bufferLen, int64_t snapLen, int64_t timeoutMs,
                                      bool ipv6, int vlanLevels, int vlanId, bool captureResponses, uint8_t subsampling,
                                      SynResponseChan synResponses, TcpConnectionHandlerFactory factory);

// A sniffer over a capture file; the binds resolve against the test device (127.0.0.1, ::1).
SnifferResult NewTcpDumpSniffer(const std::string& fileName, const std::string& binding, bool ipv6, int vlanLevels,
                                int vlanId, bool captureResponses, uint8_t subsampling, SynResponseChan synResponses,
                                TcpConnectionHandlerFactory factory);

}  // namespace zr::agents::proto::tcp::sniffer
