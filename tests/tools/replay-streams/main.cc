// replay-streams --binding=HOST:PORT FILE
//
// Runs one sniffer over a capture file (synchronous decoding, responses captured) with a handler
// that consumes every byte it is offered. When a connection closes, or at the end, it prints
//   <client endpoint> req_bytes=<n> resp_bytes=<n> req_sha256=<hex> resp_sha256=<hex>
// over the bytes in the order the handler received them, and last
//   connections=<n> packets=<n> decode_errors=<n>
// The reassembly's drops by reason go to standard error. It exits with 1 when libpcap stopped
// reading the file before its end (after printing what it got).
#include <arpa/inet.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agents/proto/pcap/pcap.h"
#include "agents/proto/tcp/sniffer/generator.h"
#include "agents/proto/tcp/sniffer/reader.h"
#include "agents/proto/tcp/sniffer/sniffer.h"
#include "wirenet/bind.h"

namespace {

using namespace zr::agents::proto;
using tcp::sniffer::DecoderConsumed;
using tcp::sniffer::DecoderResponse;
using tcp::sniffer::TcpReader;

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    std::string s;
    char b[3];
    for (unsigned i = 0; i < n; i++) {
      std::snprintf(b, sizeof b, "%02x", md[i]);
      s += b;
    }
    return s;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The packet being handed to the sniffer: the factory, which the sniffer calls while it handles
// that packet, names the new connection by its client endpoint.
const pcap::pkt::TcpPacket* current = nullptr;
int connections = 0;

class Consumer : public tcp::sniffer::TcpConnectionHandler {
 public:
  explicit Consumer(std::string client) : client_(std::move(client)) {}
  // The sniffer releases a handler when its connection closes, or when the run ends.
  ~Consumer() override {
    std::printf("%s req_bytes=%llu resp_bytes=%llu req_sha256=%s resp_sha256=%s\n", client_.c_str(),
                static_cast<unsigned long long>(reqBytes_), static_cast<unsigned long long>(respBytes_),
                req_.Hex().c_str(), resp_.Hex().c_str());
  }
  void OnClear() override {}
  void OnConninfo(const zr::agents::common::MetricAgentData&) override {}
  void OnReset() override {}
  DecoderResponse OnRequest(zr::platform::clock::Time, TcpReader* r) override { return take(r, req_, reqBytes_); }
  DecoderResponse OnResponse(zr::platform::clock::Time, TcpReader* r) override { return take(r, resp_, respBytes_); }

 private:
  DecoderResponse take(TcpReader* r, Sha256& h, uint64_t& total) {
    if (r == nullptr) return DecoderConsumed;
    buf_.resize(r->RemainingBytes());
    r->Read(buf_);
    h.Update(buf_.data(), buf_.size());
    total += buf_.size();
    r->Clear();
    return DecoderConsumed;
  }

  std::string client_;
  Sha256 req_, resp_;
  uint64_t reqBytes_ = 0, respBytes_ = 0;
  std::vector<uint8_t> buf_;
};

// Remembers the packet in hand around every call of the sniffer's callback.
class Source : public tcp::sniffer::LibpcapTcpPacketGenerator {
 public:
  using LibpcapTcpPacketGenerator::LibpcapTcpPacketGenerator;
  void LoopWithCallbackAllocless(int count, pcap::PacketFunc fn) override {
    LibpcapTcpPacketGenerator::LoopWithCallbackAllocless(count, [fn = std::move(fn)](pcap::pkt::TcpPacket* p) {
      current = p;
      bool stop = fn(p);
      current = nullptr;
      return stop;
    });
  }
};

bool ParseBinding(std::string_view text, tcp::sniffer::TcpAddr& out) {
  const auto bound = zr::wirenet::ParseBinding(text);
  if (!bound) return false;
  out.IP = bound->first.Bytes();
  out.Port = bound->second;
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: replay-streams --binding=HOST:PORT FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binding, file;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--binding=", 0) == 0) {
      binding = a.substr(10);
    } else if (a == "--binding" && i + 1 < argc) {
      binding = argv[++i];
    } else if (file.empty() && !a.empty() && (a[0] != '-' || a == "-")) {
      file = a;
    } else {
      return Usage();
    }
  }
  tcp::sniffer::TcpAddr bind;
  if (file.empty() || !ParseBinding(binding, bind)) return Usage();

  auto handle = pcap::Pcap::OpenOffline(file);
  if (!handle) {
    std::fprintf(stderr, "replay-streams: OpenOffline(%s) failed: %s\n", file.c_str(), handle.error().Text().c_str());
    return 1;
  }
  auto sniffer = std::make_shared<tcp::sniffer::TcpConnectionSniffer>();
  sniffer->device = file;
  sniffer->handle = std::make_shared<Source>(*handle);
  sniffer->bindings = {bind};
  sniffer->captureResponses = true;
  sniffer->SetSyncMode(tcp::sniffer::CapSync);
  sniffer->ReportIncompletePayload(true);
  sniffer->handlerFactory = [] {
    connections++;
    std::string client;
    if (current != nullptr) client = current->IsRequest ? current->GetSrc() : current->GetDst();
    return std::make_shared<Consumer>(client);
  };
  auto st = sniffer->Run(1 << 20);
  if (!st) {
    std::fprintf(stderr, "replay-streams: %s\n", st.error().Text().c_str());
    return 1;
  }
  const auto counts = (*handle)->Counters();
  uint64_t errors = 0;
  for (const auto& [name, n] : counts.DecodeErr) errors += n;
  std::printf("connections=%d packets=%u decode_errors=%llu\n", connections, counts.Captured,
              static_cast<unsigned long long>(errors));
  std::fflush(stdout);
  const auto& drops = sniffer->Drops();
  std::string dropped;
  for (int r = 0; r < tcp::sniffer::kDropReasons; r++) {
    if (drops.segments[r] == 0) continue;
    dropped += " " + std::string(tcp::sniffer::String(static_cast<tcp::sniffer::DropReason>(r))) + "=" +
               std::to_string(drops.segments[r].load()) + "/" + std::to_string(drops.bytes[r].load());
  }
  if (!dropped.empty()) std::fprintf(stderr, "replay-streams: dropped segments/bytes:%s\n", dropped.c_str());
  if (!(*handle)->LoopFailure().empty()) {
    std::fprintf(stderr, "replay-streams: reading %s stopped early: %s\n", file.c_str(),
                 (*handle)->LoopFailure().c_str());
    return 1;
  }
  return 0;
}
