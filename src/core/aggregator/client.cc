/*
 * Chooses and implements the transports to the aggregator. NewClient maps an address to a test
 * sink, a UDP client or a UNIX client. UDP opens its socket and resolves the destination up front,
 * while UNIX dials lazily inside Write, checks the peer's owner, and drops the connection after a
 * failed or stalled write so the next Write redials. UnixClient state is guarded by its own mutex;
 * the test sink's buffer and the refusal throttle are process-wide.
 */
#include "core/aggregator/client.h"

#include "log/log.h"
#include "platform/clock/every.h"
#include "platform/gofmt/gofmt.h"
#include "platform/panic.h"

namespace zr::core::aggregator {

namespace {

// Refused peers are told once a minute, for every client of the process (the probe makes several).
platform::clock::Every refusals(std::chrono::minutes(1));

// Guards the one buffer that every DummyClient writes to.
platform::sync::BlockingMutex dummyMu;
std::string dummyBuf GUARDED_BY(dummyMu);

}  // namespace

Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address) {
  // The dummy address is checked before the network, so even "tcp" gives the sink, and each new
  // sink empties the buffer.
  if (address == kDummyAddress) {
    {
      platform::sync::MutexLock lock(dummyMu);
      dummyBuf.clear();
    }
    return std::unique_ptr<Client>(std::make_unique<DummyClient>());
  }
  // An empty address does not start with '/', so it goes to udp.
  if (network == "auto") network = !address.empty() && address[0] == '/' ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6") {
    auto c = UdpClient::Make(network, address);
    if (!c) return Err(c.error());
    return std::unique_ptr<Client>(std::move(*c));
  }
  // Construction does not connect; the first Write dials.
  if (network == "unix") return std::unique_ptr<Client>(std::make_unique<UnixClient>(std::string(address)));
  // Any other network throws instead of returning an error.
  throw Panic("unsupported network type: " + std::string(network));
}

// ---- UDP ----

Result<std::unique_ptr<UdpClient>> UdpClient::Make(std::string_view network, std::string_view address) {
  auto conn = platform::net::UDPConn::Listen(network);
  if (!conn) return Err(conn.error());
  auto dst = platform::net::ResolveUDPAddr(network, address);
  if (!dst) return Err(dst.error());
  return std::unique_ptr<UdpClient>(new UdpClient(std::move(*conn), std::move(*dst)));
}

std::string UdpClient::Addr() { return dst_.String(); }

Status UdpClient::Close() { return conn_->Close(); }

WriteResult UdpClient::Write(std::span<const uint8_t> buf) { return conn_->WriteTo(buf, dst_); }

// ---- UNIX ----

UnixClient::~UnixClient() {
  platform::sync::MutexLock lock(mux_);
  DropLocked();
}

void UnixClient::DropLocked() {
  // Closing before reset ends the stream for the peer, which then reads end of file.
  if (conn_) conn_->Close();
  conn_.reset();
}

std::string UnixClient::Addr() {
  platform::sync::MutexLock lock(mux_);
  return dst_ ? *dst_ : "<nil>";
}

Status UnixClient::Close() {
  platform::sync::MutexLock lock(mux_);
  DropLocked();
  // Clearing dst_ makes later Writes fail with "closed" instead of redialling, and makes Addr
  // report "<nil>".
  dst_.reset();
  return {};
}

void UnixClient::Reset() {
  platform::sync::MutexLock lock(mux_);
  // Keeps dst_, so the next Write dials a fresh connection.
  DropLocked();
}

WriteResult UnixClient::Write(std::span<const uint8_t> buf) {
  platform::sync::MutexLock lock(mux_);
  auto failed = [](std::string text) {
    WriteResult w;
    w.Err = Error(std::move(text));
    return w;
  };
  if (!conn_) {
    // Only Close clears dst_, so this tells a closed client apart from one that still has to
    // connect.
    if (!dst_) return failed("UnixClient.Write: closed");
    auto c = platform::net::DialUnix(*dst_, timeout_);
    if (!c) return failed("UnixClient.Write: cannot connect");
    // A peer failing the owner check is closed and never stored, so every later Write dials and
    // checks again.
    if (auto trusted = platform::net::CheckTrustedPeer(**c); !trusted) {
      (*c)->Close();
      // The throttle is shared by all clients, so several refusals within a minute give one WARN
      // line.
      if (refusals.Due(platform::clock::Real().Now())) {
        zr::log::Warnln("error dialing aggregator:", trusted.error().Text());
      }
      return failed(trusted.error().Text());
    }
    conn_ = std::move(*c);
  }
  WriteResult out = conn_->Write(buf, timeout_);
  // A non-empty buffer with nothing written also counts as failure, while an empty write that
  // writes nothing succeeds.
  if (!out.Ok() || (out.Written == 0 && !buf.empty())) {
    // Dropping the connection here makes the next Write redial instead of reusing a broken stream.
    DropLocked();
    if (out.TimedOut) {
      out.Err = Error(std::string(kErrTimedOut));
    } else if (out.Ok()) {
      out.Err = Error(platform::gofmt::Sprintf("UnixClient.Write: Write returned with nr=%d for write len=%d",
                                               out.Written, buf.size()));
    }
  }
  return out;
}

// ---- test sink ----

WriteResult DummyClient::Write(std::span<const uint8_t> buf) {
  platform::sync::MutexLock lock(dummyMu);
  // A newline is added only after a non-empty write that does not already end with one, so "b\n"
  // stays as is and {} adds nothing.
  const bool newline = !buf.empty() && buf.back() != '\n';
  // A write that would pass kDummyCapacity, newline included, is dropped whole, yet Written still
  // reports the full length below.
  if (dummyBuf.size() + buf.size() + (newline ? 1 : 0) <= kDummyCapacity) {
    dummyBuf.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    if (newline) dummyBuf += '\n';
  }
  WriteResult w;
  w.Written = buf.size();
  return w;
}

std::string DummyBuffer() {
  platform::sync::MutexLock lock(dummyMu);
  // Returns a copy taken under the lock, so callers can read it while writes continue.
  return dummyBuf;
}

}  // namespace zr::core::aggregator
