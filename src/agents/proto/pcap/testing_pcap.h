#pragma once
// Test support: builds TCP/IP frames of the link types the decoder knows and writes them to
// pcap capture files.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zr::agents::proto::pcap::fixtures {

struct Endpoint {
  std::array<uint8_t, 16> ip{};
  bool v4 = true;
  uint16_t port = 0;
};

// "10.0.0.1:5432" or "[::1]:5432".
Endpoint Ep(std::string_view text);

// A port on 127.0.0.1 that was free a moment ago (type SOCK_STREAM or SOCK_DGRAM).
int FreePort(int type);

// Big-endian writes into a frame being built or rewritten.
void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v);
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v);

struct Segment {
  Endpoint src, dst;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint16_t flags = 0x010;  // ACK
  std::string payload;
};

// IPv4 or IPv6 header (by the endpoints), a 20-byte TCP header and the payload.
std::vector<uint8_t> IPPacket(const Segment& s);

// The IP packet behind a link-layer header: DLT 1 Ethernet, 113 Linux cooked, 0 BSD loopback.
std::vector<uint8_t> Frame(int32_t dlt, const Segment& s);

// A classic little-endian pcap file with microsecond time stamps.
class PcapWriter {
 public:
  PcapWriter(const std::string& path, int32_t dlt, uint32_t snaplen = 65535);
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  // One record; origLen 0 means the frame's own length.
  void Write(int64_t sec, int32_t usec, const std::vector<uint8_t>& frame, uint32_t origLen = 0);
  void Close();

 private:
  FILE* f_ = nullptr;
};

}  // namespace zr::agents::proto::pcap::fixtures
