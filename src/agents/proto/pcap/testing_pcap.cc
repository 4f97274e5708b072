/*
 * Builds synthetic TCP traffic for tests. IPPacket lays out an IPv4 or IPv6 header and a bare TCP
 * header from a Segment, and Frame puts a link-layer header in front. PcapWriter writes its file
 * header in the constructor and then stores frames as records. Ep turns endpoint text into the
 * address bytes those headers copy, and Put16 and Put32 do every multi-byte field write.
 */
#include "agents/proto/pcap/testing_pcap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace zr::agents::proto::pcap::fixtures {

Endpoint Ep(std::string_view text) {
  Endpoint e;
  std::string host;
  std::string port;
  // A leading bracket marks IPv6. For "[::1]:5432", close is 4, host is "::1" and the port starts
  // two bytes past the bracket, skipping "]:".
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    host = std::string(text.substr(1, close - 1));
    port = std::string(text.substr(close + 2));
    e.v4 = false;
    if (inet_pton(AF_INET6, host.c_str(), e.ip.data()) != 1) throw std::invalid_argument("bad v6 " + host);
  } else {
    size_t colon = text.rfind(':');
    host = std::string(text.substr(0, colon));
    port = std::string(text.substr(colon + 1));
    if (inet_pton(AF_INET, host.c_str(), e.ip.data()) != 1) throw std::invalid_argument("bad v4 " + host);
  }
  // std::stoi throws on a port that is not a number.
  e.port = static_cast<uint16_t>(std::stoi(port));
  return e;
}

int FreePort(int type) {
  int s = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the kernel pick a port, and getsockname reads it back. The socket is
  // closed before returning, so the port can be taken again before the caller binds it.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  close(s);
  return ntohs(a.sin_port);
}

// Most significant byte first; 0x1234 gives 0x12 then 0x34, and bits above the low 16 are dropped.
void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  // 0x01020304 is written as bytes 01 02 03 04.
  Put16(b, at, v >> 16);
  Put16(b, at + 2, v & 0xFFFF);
}

std::vector<uint8_t> IPPacket(const Segment& s) {
  // Fixed header sizes with no options.
  const size_t ipLen = s.src.v4 ? 20 : 40;
  std::vector<uint8_t> b(ipLen + 20 + s.payload.size());
  if (s.src.v4) {
    // Version 4 and a header length of 5 words (20 bytes). Fields not set here, the checksums
    // among them, stay zero from the vector's initialisation.
    b[0] = 0x45;
    // The IPv4 total length counts the whole packet, while the IPv6 payload length below leaves
    // out the 40-byte header. For payload "abc" they are 43 and 23.
    Put16(b, 2, static_cast<uint32_t>(b.size()));
    b[8] = 64;
    b[9] = 6;
    std::memcpy(&b[12], s.src.ip.data(), 4);
    std::memcpy(&b[16], s.dst.ip.data(), 4);
  } else {
    b[0] = 0x60;
    Put16(b, 4, static_cast<uint32_t>(20 + s.payload.size()));
    b[6] = 6;
    b[7] = 64;
    std::memcpy(&b[8], s.src.ip.data(), 16);
    std::memcpy(&b[24], s.dst.ip.data(), 16);
  }
  const size_t t = ipLen;
  Put16(b, t, s.src.port);
  Put16(b, t + 2, s.dst.port);
  Put32(b, t + 4, s.seq);
  Put32(b, t + 8, s.ack);
  // Data offset of 5 words in the top four bits and flags in the low nine, so the default ACK
  // 0x010 gives 0x5010.
  Put16(b, t + 12, (5u << 12) | (s.flags & 0x1FF));
  Put16(b, t + 14, 65535);
  std::memcpy(b.data() + t + 20, s.payload.data(), s.payload.size());
  return b;
}

std::vector<uint8_t> Frame(int32_t dlt, const Segment& s) {
  std::vector<uint8_t> ip = IPPacket(s);
  std::vector<uint8_t> link;
  // Ethertypes for IPv4 and IPv6, used by the Ethernet and cooked headers.
  const uint16_t type = s.src.v4 ? 0x0800 : 0x86DD;
  switch (dlt) {
    case 1:
      link.assign(14, 0);
      link[0] = 0x02;
      link[6] = 0x02;
      link[11] = 1;
      Put16(link, 12, type);
      break;
    case 113:
      link.assign(16, 0);
      Put16(link, 2, 772);
      Put16(link, 4, 6);
      Put16(link, 14, type);
      break;
    case 0: {
      link.assign(4, 0);
      link[0] = s.src.v4 ? 2 : 30;
      break;
    }
    default: throw std::invalid_argument("unsupported dlt");
  }
  link.insert(link.end(), ip.begin(), ip.end());
  return link;
}

PcapWriter::PcapWriter(const std::string& path, int32_t dlt, uint32_t snaplen) {
  f_ = std::fopen(path.c_str(), "wb");
  if (f_ == nullptr) throw std::runtime_error("cannot create " + path);
  // Written in host byte order, so a reader tells the byte order from how the magic reads back.
  const uint32_t magic = 0xa1b2c3d4;
  const uint16_t major = 2, minor = 4;
  const int32_t zone = 0;
  const uint32_t sigfigs = 0;
  const uint32_t network = static_cast<uint32_t>(dlt);
  std::fwrite(&magic, 4, 1, f_);
  std::fwrite(&major, 2, 1, f_);
  std::fwrite(&minor, 2, 1, f_);
  std::fwrite(&zone, 4, 1, f_);
  std::fwrite(&sigfigs, 4, 1, f_);
  std::fwrite(&snaplen, 4, 1, f_);
  std::fwrite(&network, 4, 1, f_);
}

PcapWriter::~PcapWriter() { Close(); }

void PcapWriter::Write(int64_t sec, int32_t usec, const std::vector<uint8_t>& frame, uint32_t origLen) {
  // Record header of seconds, microseconds, stored length and original length, each 32 bits; an
  // origLen larger than the frame describes a truncated capture.
  const uint32_t rec[4] = {static_cast<uint32_t>(sec), static_cast<uint32_t>(usec), static_cast<uint32_t>(frame.size()),
                           origLen != 0 ? origLen : static_cast<uint32_t>(frame.size())};
  std::fwrite(rec, sizeof rec, 1, f_);
  std::fwrite(frame.data(), 1, frame.size(), f_);
}

void PcapWriter::Close() {
  // The null check lets the destructor call Close again after an explicit Close.
  if (f_ != nullptr) {
    std::fclose(f_);
    f_ = nullptr;
  }
}

}  // namespace zr::agents::proto::pcap::fixtures
