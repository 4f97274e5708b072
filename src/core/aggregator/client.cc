#include "core/aggregator/client.h"

#include "log/log.h"
#include "platform/clock/every.h"
#include "platform/gofmt/gofmt.h"
#include "platform/panic.h"

namespace zr::core::aggregator {

namespace {

// Refused peers are told once a minute, for every client of the process (the probe makes several).
platform::clock::Every refusals(std::chrono::minutes(1));

platform::sync::BlockingMutex dummyMu;
std::string dummyBuf GUARDED_BY(dummyMu);

}  // namespace

Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address) {
  if (address == kDummyAddress) {
    {
      platform::sync::MutexLock lock(dummyMu);
      dummyBuf.clear();
    }
    return std::unique_ptr<Client>(std::make_unique<DummyClient>());
  }
  if (network == "auto") network = !address.empty() && address[0] == '/' ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6") {
    auto c = UdpClient::Make(network, address);
    if (!c) return Err(c.error());
    return std::unique_ptr<Client>(std::move(*c));
  }
  if (network == "unix") return std::unique_ptr<Client>(std::make_unique<UnixClient>(std::string(address)));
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

WriteResult UdpClient::Write(std::span<const uint8_t> buf) {
  auto r = conn_->WriteTo(buf, dst_);
  return WriteResult{r.N, std::move(r.Err)};
}

// ---- UNIX ----

UnixClient::~UnixClient() {
  platform::sync::MutexLock lock(mux_);
  DropLocked();
}

void UnixClient::DropLocked() {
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
  dst_.reset();
  return {};
}

void UnixClient::Reset() {
  platform::sync::MutexLock lock(mux_);
  DropLocked();
}

WriteResult UnixClient::Write(std::span<const uint8_t> buf) {
  platform::sync::MutexLock lock(mux_);
  if (!conn_) {
    if (!dst_) return WriteResult{0, Err("UnixClient.Write: closed")};
    auto c = platform::net::DialUnix(*dst_, timeout_);
    if (!c) return WriteResult{0, Err("UnixClient.Write: cannot connect")};
    if (auto trusted = platform::net::CheckTrustedPeer(**c); !trusted) {
      (*c)->Close();
      if (refusals.Due(platform::clock::Real().Now())) {
        zr::log::Warnln("error dialing aggregator:", trusted.error().Text());
      }
      return WriteResult{0, Err(trusted.error())};
    }
    conn_ = std::move(*c);
  }
  auto r = conn_->Write(buf, timeout_);
  WriteResult out{r.N, std::move(r.Err)};
  if (!out.Err || (out.N == 0 && !buf.empty())) {
    DropLocked();
    if (r.TimedOut) {
      out.Err = Err("UnixClient.Write: timed out");
    } else if (out.Err) {
      out.Err = Err(
          platform::gofmt::Sprintf("UnixClient.Write: Write returned with nr=%d for write len=%d", out.N, buf.size()));
    }
  }
  return out;
}

// ---- test sink ----

WriteResult DummyClient::Write(std::span<const uint8_t> buf) {
  platform::sync::MutexLock lock(dummyMu);
  const bool newline = !buf.empty() && buf.back() != '\n';
  if (dummyBuf.size() + buf.size() + (newline ? 1 : 0) <= kDummyCapacity) {
    dummyBuf.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    if (newline) dummyBuf += '\n';
  }
  return WriteResult{buf.size(), {}};
}

std::string DummyBuffer() {
  platform::sync::MutexLock lock(dummyMu);
  return dummyBuf;
}

}  // namespace zr::core::aggregator
