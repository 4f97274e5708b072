#pragma once
// Test support on the loopback interface: TCP exchanges of the test's own, and a capture of a
// port's traffic to a file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>

#include "agents/proto/pcap/pkt/pkt.h"

namespace zr::agents::proto::tcp::sniffer::fixtures {

// Loopback TCP exchanges of our own: each client sends its request and reads the answer.
struct EchoServer {
  EchoServer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd, 8);
  }
  ~EchoServer() { ::close(fd); }
  // One connection: request out, answer back, both sides closed.
  void Exchange(const std::string& request, const std::string& answer) {
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int s = ::accept(fd, nullptr, nullptr);
    ASSERT_EQ(::write(c, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string got(request.size(), '\0');
    ASSERT_EQ(::read(s, got.data(), got.size()), static_cast<ssize_t>(got.size()));
    ASSERT_EQ(::write(s, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    got.assign(answer.size(), '\0');
    ASSERT_EQ(::read(c, got.data(), got.size()), static_cast<ssize_t>(got.size()));
    ::close(c);
    ::close(s);
  }
  int fd = -1;
  int port = 0;
};

// Writes what lo carries on a port to a capture file, until told to stop once enough connections
// went by whole. Only connections whose SYN was captured count: a connection that was closing when
// the capture started (a readiness probe, say) must not stand in for one of the test's own, and a
// retransmitted FIN must not count twice.
class LoopbackDump {
 public:
  LoopbackDump(const std::string& path, int port) : port_(port) {
    char err[PCAP_ERRBUF_SIZE];
    p_ = pcap_create("lo", err);
    pcap_set_snaplen(p_, 65535);
    pcap_set_immediate_mode(p_, 1);
    pcap_set_timeout(p_, 10);
    ok = pcap_activate(p_) == 0;
    bpf_program prog{};
    const std::string f = "tcp port " + std::to_string(port);
    ok = ok && pcap_compile(p_, &prog, f.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0 && pcap_setfilter(p_, &prog) == 0;
    pcap_freecode(&prog);
    d_ = ok ? pcap_dump_open(p_, path.c_str()) : nullptr;
    ok = ok && d_ != nullptr;
    if (ok)
      thread_ = std::thread([this] { pcap_loop(p_, -1, &LoopbackDump::OnPacket, reinterpret_cast<u_char*>(this)); });
  }
  ~LoopbackDump() { Stop(); }
  // Waits until n connections were opened and closed by both sides within the capture.
  bool WaitForClosedConnections(int n) {
    for (int i = 0; i < 400 && closed_.load() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return closed_.load() >= n;
  }
  void Stop() {
    if (p_ == nullptr) return;
    pcap_breakloop(p_);
    if (thread_.joinable()) thread_.join();
    if (d_) pcap_dump_close(d_);
    pcap_close(p_);
    p_ = nullptr;
  }
  bool ok = false;

 private:
  static void OnPacket(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
    auto* self = reinterpret_cast<LoopbackDump*>(user);
    pcap_dump(reinterpret_cast<u_char*>(self->d_), h, bytes);
    pcap::pkt::TcpPacket p;
    if (pcap::pkt::NewPacketAllocless(*h, std::span<const uint8_t>(bytes, h->caplen), pcap_datalink(self->p_), p) !=
        pcap::pkt::PktDecodeOk) {
      return;
    }
    const bool fromServer = p.Source == self->port_;
    const int client = fromServer ? p.Dest : p.Source;
    // Bits per client port: 1 SYN seen, 2 client FIN, 4 server FIN.
    uint8_t& seen = self->seen_[client];
    const uint8_t before = seen;
    if (p.HasFlag(pcap::pkt::kFlagSYN) && !fromServer) seen = 1;
    if (p.HasFlag(pcap::pkt::kFlagFIN) && (seen & 1)) seen |= fromServer ? 4 : 2;
    if (seen == 7 && before != 7) self->closed_++;
  }
  pcap_t* p_ = nullptr;
  pcap_dumper_t* d_ = nullptr;
  std::thread thread_;
  int port_;
  std::unordered_map<int, uint8_t> seen_;  // capture thread only
  std::atomic<int> closed_{0};
};

}  // namespace zr::agents::proto::tcp::sniffer::fixtures
