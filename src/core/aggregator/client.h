#pragma once
// The connection to the co-located aggregator agent: a UDP, a UNIX-stream and a test client behind
// one interface, chosen by NewClient from the address.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock/clock.h"
#include "platform/error.h"
#include "platform/net/socket.h"
#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"

namespace zr::core::aggregator {

using platform::clock::Duration;

// The count written and, when the write failed, why; TimedOut tells a UNIX peer that stopped reading
// from a broken connection.
using platform::net::WriteResult;

class Client {
 public:
  virtual ~Client() = default;
  // The destination, for log lines.
  virtual std::string Addr() = 0;
  // Releases the connection.
  virtual Status Close() = 0;
  // True when every Write is one datagram.
  virtual bool IsPacketOriented() = 0;
  // Forgets (and closes) a broken connection so that the next Write connects anew.
  virtual void Reset() = 0;
  // Sends one encoded buffer.
  virtual WriteResult Write(std::span<const uint8_t> buf) = 0;
};

// The address of the test sink.
inline constexpr std::string_view kDummyAddress = "STA_test_dummy";
// The test sink keeps at most this many bytes; later writes are accepted and discarded.
inline constexpr size_t kDummyCapacity = 1 << 20;
// The error text of a UNIX write that made no progress for kUnixTimeout (it comes with TimedOut).
inline constexpr std::string_view kErrTimedOut = "UnixClient.Write: timed out";
// A UNIX connect, and a UNIX write without progress, give up after this long.
inline constexpr Duration kUnixTimeout = std::chrono::seconds(2);

// "auto" takes an address beginning with '/' as "unix", any other as "udp"; kDummyAddress gives
// the test sink (emptied) whatever the network. Another network throws zr::Panic
// "unsupported network type: <network>".
Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address);

// A datagram socket on ":0" of the network's family and the destination resolved once.
class UdpClient final : public Client {
 public:
  static Result<std::unique_ptr<UdpClient>> Make(std::string_view network, std::string_view address);
  std::string Addr() override;
  Status Close() override;
  bool IsPacketOriented() override { return true; }
  void Reset() override {}
  WriteResult Write(std::span<const uint8_t> buf) override;

 private:
  UdpClient(std::unique_ptr<platform::net::UDPConn> conn, platform::net::UDPAddr dst)
      : conn_(std::move(conn)), dst_(std::move(dst)) {}
  std::unique_ptr<platform::net::UDPConn> conn_;
  platform::net::UDPAddr dst_;
};

// A UNIX stream dialled on the first Write and again after every failure. The peer must run as
// root, as this process's user, or as the owner of the socket's directory when no other user may
// write it or a directory above it; a refused peer is a WARN line once a minute.
class UnixClient final : public Client {
 public:
  explicit UnixClient(std::string path, Duration timeout = kUnixTimeout) : dst_(std::move(path)), timeout_(timeout) {}
  ~UnixClient() override;
  std::string Addr() override;
  Status Close() override;
  bool IsPacketOriented() override { return false; }
  void Reset() override;
  WriteResult Write(std::span<const uint8_t> buf) override;

 private:
  void DropLocked() REQUIRES(mux_);

  platform::sync::BlockingMutex mux_;
  std::optional<std::string> dst_ GUARDED_BY(mux_);
  std::shared_ptr<platform::net::UnixConn> conn_ GUARDED_BY(mux_);
  const Duration timeout_;
};

// The test sink: appends every write to one process-wide buffer (a "\n" after a non-empty write
// that does not end with one).
class DummyClient final : public Client {
 public:
  std::string Addr() override { return "dummy"; }
  Status Close() override { return {}; }
  bool IsPacketOriented() override { return true; }
  void Reset() override {}
  WriteResult Write(std::span<const uint8_t> buf) override;
};

// The test sink's contents.
std::string DummyBuffer();

}  // namespace zr::core::aggregator
