// perturb --seed=N [--binding=HOST:PORT] IN OUT
// perturb --mode=MODE[,MODE...] [--binding=HOST:PORT] IN OUT
//
// Rewrites a capture the way real paths perturb TCP: a share of data segments is duplicated 1-4
// packets later, adjacent data segments of one direction are swapped, old client segments are sent
// again 40-200 packets later, each client SYN is repeated after the connection's first data
// segment, and segments are split or merged at other boundaries. A packet placed elsewhere takes
// the time stamp of the place it lands at, so time stamps stay in order. The same seed gives the
// same output.
//
// Before it writes, it checks that the output carries the same byte streams as the input (every
// connection's bytes in each direction, by sequence number, the first copy of a byte counting) and
// exits with 1 when they differ. The last line on standard output counts what it did:
//   packets_in=<n> packets_out=<n> duplicated=<n> swapped=<n> resent=<n> syn_repeated=<n> split=<n> merged=<n>
// The binding (default: the server port guessed as the lower port of each connection) tells the
// client side, whose segments are resent and whose SYNs are repeated.
//
// --mode rewrites the capture deterministically instead, into the timings of a client that keeps
// sending while the server answers; the modes run in the order given:
//   split-8192  server data segments are cut at every 8192th byte of the server's stream, where
//               PostgreSQL's send buffer ends, mostly inside a message;
//   interleave  a server data segment is cut in two halves and the client's next data segment of
//               the connection is moved in between, acknowledging the first half (each client
//               segment moves once, and only forward in time);
//   ack-lag     a server data segment that acknowledges the client's latest data segment
//               acknowledges only the bytes before it, as a server that answers before it has
//               read the client's last segment.
// The stream check is the same; the last line on standard output is then:
//   packets_in=<n> packets_out=<n> split_8192=<n> interleaved=<n> ack_lagged=<n>
#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "agents/proto/pcap/pkt/pkt.h"
#include "agents/proto/pcap/testing_pcap.h"

namespace {

namespace pkt = zr::agents::proto::pcap::pkt;

struct Frame {
  pcap_pkthdr hdr{};
  std::vector<uint8_t> bytes;
};

// A frame decoded: where its IP header, TCP header and payload lie.
struct Seg {
  bool ok = false;
  pkt::TcpPacket p;
  size_t ip = 0, tcp = 0, payload = 0, payloadLen = 0;
  std::string flow;  // "src>dst"
  bool fromClient = false;
};

int serverPort = 0;

Seg Decode(const Frame& f, int dlt) {
  Seg s;
  if (pkt::NewPacketAllocless(f.hdr, f.bytes, dlt, s.p) != pkt::PktDecodeOk) return s;
  s.ok = true;
  s.payload = static_cast<size_t>(s.p.Payload.data() - f.bytes.data());
  s.payloadLen = s.p.Payload.size();
  s.ip = s.payload - s.p.HeaderLen;
  s.tcp = s.p.IsIPv4 ? s.ip + (f.bytes[s.ip] & 0x0F) * 4u : s.ip + 40;
  s.flow = s.p.GetSrc() + ">" + s.p.GetDst();
  s.fromClient = serverPort != 0 ? s.p.Dest == serverPort : s.p.Dest < s.p.Source;
  return s;
}

using zr::agents::proto::pcap::fixtures::Put16;
using zr::agents::proto::pcap::fixtures::Put32;

// The frame's headers with another payload, sequence number and flags.
Frame Rebuild(const Frame& f, const Seg& s, uint32_t seq, const uint8_t* payload, size_t len, uint16_t flags) {
  Frame out;
  out.hdr = f.hdr;
  out.bytes.assign(f.bytes.begin(), f.bytes.begin() + static_cast<long>(s.payload));
  out.bytes.insert(out.bytes.end(), payload, payload + len);
  out.hdr.caplen = out.hdr.len = static_cast<uint32_t>(out.bytes.size());
  if (s.p.IsIPv4) {
    Put16(out.bytes, s.ip + 2, static_cast<uint32_t>(s.p.HeaderLen + len));
  } else {
    Put16(out.bytes, s.ip + 4, static_cast<uint32_t>(s.p.HeaderLen - 40 + len));
  }
  Put32(out.bytes, s.tcp + 4, seq);
  const uint16_t old = static_cast<uint16_t>(out.bytes[s.tcp + 12] << 8 | out.bytes[s.tcp + 13]);
  Put16(out.bytes, s.tcp + 12, (old & 0xFE00) | (flags & 0x1FF));
  return out;
}

// Every flow's bytes by offset from its first sequence number (a new SYN starts a new stream);
// the first copy of a byte counts.
using Streams = std::map<std::string, std::string>;
Streams Reassemble(const std::vector<Frame>& frames, int dlt) {
  struct Flow {
    uint32_t base = 0;
    bool based = false;
    int gen = 0;
    uint32_t isn = 0;
  };
  std::map<std::string, Flow> flows;
  std::map<std::string, std::vector<std::pair<uint32_t, std::string>>> pieces;
  for (const auto& f : frames) {
    const Seg s = Decode(f, dlt);
    if (!s.ok) continue;
    Flow& fl = flows[s.flow];
    if (s.p.HasFlag(pkt::kFlagSYN)) {
      if (!fl.based || s.p.Seq != fl.isn) {
        if (fl.based) fl.gen++;
        fl.based = true;
        fl.isn = s.p.Seq;
        fl.base = s.p.Seq + 1;
      }
      continue;
    }
    if (s.payloadLen == 0) continue;
    if (!fl.based) {
      fl.based = true;
      fl.base = s.p.Seq;
    }
    pieces[s.flow + "#" + std::to_string(fl.gen)].emplace_back(
        s.p.Seq - fl.base, std::string(reinterpret_cast<const char*>(s.p.Payload.data()), s.payloadLen));
  }
  Streams out;
  for (auto& [key, list] : pieces) {
    std::string bytes;
    std::vector<bool> have;
    for (const auto& [off, b] : list) {
      if (off > (1u << 30)) continue;  // before the first byte seen
      if (bytes.size() < off + b.size()) {
        bytes.resize(off + b.size(), '\0');
        have.resize(off + b.size(), false);
      }
      for (size_t i = 0; i < b.size(); i++) {
        if (!have[off + i]) {
          bytes[off + i] = b[i];
          have[off + i] = true;
        }
      }
    }
    for (size_t i = 0; i < have.size(); i++) {
      if (!have[i]) bytes[i] = '\x01';  // a hole: marked the same way on both sides
    }
    out[key] = std::move(bytes);
  }
  return out;
}

// The connection a segment belongs to: its client-to-server flow.
std::string ConnectionOf(const Seg& s) { return s.fromClient ? s.flow : s.p.GetDst() + ">" + s.p.GetSrc(); }

bool PlainData(const Seg& s) {
  return s.ok && s.payloadLen > 0 && !(s.p.Flags & (pkt::kFlagSYN | pkt::kFlagFIN | pkt::kFlagRST));
}

// The frame with its acknowledgement number replaced.
Frame WithAck(Frame f, const Seg& s, uint32_t ack) {
  Put32(f.bytes, s.tcp + 8, ack);
  return f;
}

// Cuts server data segments at every multiple of 8192 of the server's stream offset (from its
// SYN, or from the first byte seen). Each piece keeps the segment's acknowledgement and time; the
// push and fin flags stay on the last piece.
std::vector<Frame> Split8192(const std::vector<Frame>& in, int dlt, int& cuts) {
  std::map<std::string, uint32_t> base;
  std::vector<Frame> out;
  for (const auto& f : in) {
    const Seg s = Decode(f, dlt);
    if (!s.ok || s.fromClient) {
      out.push_back(f);
      continue;
    }
    if (s.p.HasFlag(pkt::kFlagSYN)) {
      base[s.flow] = s.p.Seq + 1;
      out.push_back(f);
      continue;
    }
    if (!PlainData(s)) {
      out.push_back(f);
      continue;
    }
    const uint32_t b = base.try_emplace(s.flow, s.p.Seq).first->second;
    const uint32_t off = s.p.Seq - b;
    size_t at = 0;
    while (at < s.payloadLen) {
      const size_t room = 8192 - (off + at) % 8192;
      const size_t n = std::min(room, s.payloadLen - at);
      const bool last = at + n == s.payloadLen;
      const uint16_t flags = last ? s.p.Flags : static_cast<uint16_t>(s.p.Flags & ~(pkt::kFlagPSH | pkt::kFlagFIN));
      out.push_back(Rebuild(f, s, s.p.Seq + static_cast<uint32_t>(at), s.p.Payload.data() + at, n, flags));
      if (!last) cuts++;
      at += n;
    }
  }
  return out;
}

// Cuts each server data segment in two halves and moves the connection's next client data
// segment between them, acknowledging no more than the first half. A client segment moves once;
// a segment already moved, or a client segment with SYN, FIN or RST, is not taken.
std::vector<Frame> Interleave(const std::vector<Frame>& in, int dlt, int& moved) {
  std::vector<Seg> segs;
  segs.reserve(in.size());
  for (const auto& f : in) segs.push_back(Decode(f, dlt));
  std::vector<long> moveTo(in.size(), -1);  // client frame -> server frame it goes into
  std::vector<long> takes(in.size(), -1);   // server frame -> client frame put inside it
  for (size_t i = 0; i < in.size(); i++) {
    const Seg& s = segs[i];
    if (s.fromClient || !PlainData(s) || s.payloadLen < 2) continue;
    const std::string conn = ConnectionOf(s);
    for (size_t j = i + 1; j < in.size(); j++) {
      const Seg& c = segs[j];
      if (!c.ok || !c.fromClient || c.flow != conn || c.payloadLen == 0) continue;
      if (PlainData(c) && moveTo[j] < 0) {
        moveTo[j] = static_cast<long>(i);
        takes[i] = static_cast<long>(j);
        moved++;
      }
      break;
    }
  }
  std::vector<Frame> out;
  for (size_t i = 0; i < in.size(); i++) {
    if (moveTo[i] >= 0) continue;
    const Seg& s = segs[i];
    if (takes[i] < 0) {
      out.push_back(in[i]);
      continue;
    }
    const size_t half = s.payloadLen / 2;
    const uint32_t mid = s.p.Seq + static_cast<uint32_t>(half);
    const uint8_t* p = s.p.Payload.data();
    out.push_back(Rebuild(in[i], s, s.p.Seq, p, half, s.p.Flags & ~(pkt::kFlagPSH | pkt::kFlagFIN)));
    const size_t j = static_cast<size_t>(takes[i]);
    const Seg& c = segs[j];
    // It acknowledges at most the first half (serial-number comparison).
    const uint32_t ack = static_cast<int32_t>(c.p.AckSeq - mid) > 0 ? mid : c.p.AckSeq;
    Frame cf = WithAck(in[j], c, ack);
    cf.hdr.ts = in[i].hdr.ts;
    out.push_back(std::move(cf));
    out.push_back(Rebuild(in[i], s, mid, p + half, s.payloadLen - half, s.p.Flags));
  }
  return out;
}

// A server data segment that acknowledges the end of the client's latest data segment
// acknowledges only up to that segment's start.
std::vector<Frame> AckLag(const std::vector<Frame>& in, int dlt, int& lagged) {
  std::map<std::string, std::pair<uint32_t, uint32_t>> latest;  // connection -> client segment [start, end)
  std::vector<Frame> out;
  for (const auto& f : in) {
    const Seg s = Decode(f, dlt);
    if (!s.ok) {
      out.push_back(f);
      continue;
    }
    const std::string conn = ConnectionOf(s);
    if (s.fromClient) {
      if (s.p.HasFlag(pkt::kFlagSYN)) latest.erase(conn);
      if (s.payloadLen > 0) latest[conn] = {s.p.Seq, s.p.Seq + static_cast<uint32_t>(s.payloadLen)};
      out.push_back(f);
      continue;
    }
    auto it = latest.find(conn);
    if (PlainData(s) && it != latest.end() && s.p.AckSeq == it->second.second) {
      out.push_back(WithAck(f, s, it->second.first));
      lagged++;
      continue;
    }
    out.push_back(f);
  }
  return out;
}

int Usage() {
  std::fprintf(stderr,
               "usage: perturb --seed=N [--binding=HOST:PORT] IN OUT\n"
               "       perturb --mode=split-8192|interleave|ack-lag[,...] [--binding=HOST:PORT] IN OUT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string in, out;
  long long seed = -1;
  std::vector<std::string> modes;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a.rfind("--seed=", 0) == 0) {
      seed = std::atoll(a.c_str() + 7);
    } else if (a.rfind("--mode=", 0) == 0) {
      std::string list = a.substr(7);
      for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        modes.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
      for (const auto& m : modes) {
        if (m != "split-8192" && m != "interleave" && m != "ack-lag") return Usage();
      }
    } else if (a.rfind("--binding=", 0) == 0) {
      serverPort = std::atoi(a.c_str() + a.rfind(':') + 1);
    } else if (in.empty()) {
      in = a;
    } else if (out.empty()) {
      out = a;
    } else {
      return Usage();
    }
  }
  if ((seed < 0) == modes.empty() || in.empty() || out.empty()) return Usage();

  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* src = pcap_open_offline(in.c_str(), err);
  if (src == nullptr) {
    std::fprintf(stderr, "perturb: %s\n", err);
    return 1;
  }
  const int dlt = pcap_datalink(src);
  std::vector<Frame> frames;
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  int rc;
  while ((rc = pcap_next_ex(src, &h, &data)) == 1)
    frames.push_back(Frame{*h, std::vector<uint8_t>(data, data + h->caplen)});
  if (rc == -1) {
    std::fprintf(stderr, "perturb: %s\n", pcap_geterr(src));
    return 1;
  }

  std::vector<Frame> result;
  std::string summary;
  if (!modes.empty()) {
    int cuts = 0, moved = 0, lagged = 0;
    result = frames;
    for (const auto& m : modes) {
      if (m == "split-8192") result = Split8192(result, dlt, cuts);
      if (m == "interleave") result = Interleave(result, dlt, moved);
      if (m == "ack-lag") result = AckLag(result, dlt, lagged);
    }
    char line[160];
    std::snprintf(line, sizeof line, "packets_in=%zu packets_out=%zu split_8192=%d interleaved=%d ack_lagged=%d",
                  frames.size(), result.size(), cuts, moved, lagged);
    summary = line;
  } else {
    std::mt19937_64 rng(static_cast<uint64_t>(seed));
    auto chance = [&](int perMille) { return static_cast<int>(rng() % 1000) < perMille; };
    auto between = [&](size_t lo, size_t hi) { return lo + rng() % (hi - lo + 1); };
    int duplicated = 0, swapped = 0, resent = 0, synRepeated = 0, split = 0, merged = 0;

    // Splits and merges first: they change the segments the later steps copy and move.
    std::vector<Frame> work;
    std::vector<Frame> cur = frames;
    for (size_t i = 0; i < cur.size(); i++) {
      const Seg s = Decode(cur[i], dlt);
      const bool plain = s.ok && s.payloadLen > 0 && !(s.p.Flags & (pkt::kFlagSYN | pkt::kFlagFIN | pkt::kFlagRST));
      bool mergedHere = false;
      if (plain) {
        // The flow's next data segment within a few packets, when it continues this one.
        for (size_t j = i + 1; j < cur.size() && j <= i + 8; j++) {
          const Seg n = Decode(cur[j], dlt);
          if (!n.ok || n.flow != s.flow || n.payloadLen == 0) continue;
          if (n.p.Seq == s.p.Seq + s.payloadLen && n.p.AckSeq == s.p.AckSeq &&
              !(n.p.Flags & (pkt::kFlagSYN | pkt::kFlagRST)) && s.payloadLen + n.payloadLen + s.p.HeaderLen < 65000 &&
              chance(300)) {
            std::vector<uint8_t> both(s.p.Payload.begin(), s.p.Payload.end());
            both.insert(both.end(), n.p.Payload.begin(), n.p.Payload.end());
            cur[i] = Rebuild(cur[i], s, s.p.Seq, both.data(), both.size(), s.p.Flags | n.p.Flags);
            cur.erase(cur.begin() + static_cast<long>(j));
            merged++;
            mergedHere = true;
          }
          break;
        }
      }
      if (mergedHere) {
        work.push_back(cur[i]);
        continue;
      }
      if (plain && s.payloadLen > 1 && chance(30)) {
        const size_t cut = between(1, s.payloadLen - 1);
        const uint8_t* p = s.p.Payload.data();
        work.push_back(Rebuild(cur[i], s, s.p.Seq, p, cut, s.p.Flags & ~pkt::kFlagPSH));
        work.push_back(
            Rebuild(cur[i], s, s.p.Seq + static_cast<uint32_t>(cut), p + cut, s.payloadLen - cut, s.p.Flags));
        split++;
        continue;
      }
      work.push_back(cur[i]);
    }

    // Adjacent data segments of one direction swap places.
    for (size_t i = 0; i + 1 < work.size(); i++) {
      const Seg a = Decode(work[i], dlt), b = Decode(work[i + 1], dlt);
      if (!a.ok || !b.ok || a.flow != b.flow || a.payloadLen == 0 || b.payloadLen == 0) continue;
      if ((a.p.Flags | b.p.Flags) & (pkt::kFlagSYN | pkt::kFlagFIN | pkt::kFlagRST)) continue;
      if (!chance(30)) continue;
      std::swap(work[i].bytes, work[i + 1].bytes);
      std::swap(work[i].hdr.caplen, work[i + 1].hdr.caplen);
      std::swap(work[i].hdr.len, work[i + 1].hdr.len);
      swapped++;
      i++;
    }

    // Copies placed later: duplicates within 1-4 packets, old client segments 40-200 packets later,
    // and each client SYN after the connection's first data segment. Each copy takes the time stamp
    // of the packet it follows.
    std::vector<std::vector<Frame>> after(work.size());
    std::map<std::string, size_t> synAt;  // flow -> index of its client SYN waiting for data
    for (size_t i = 0; i < work.size(); i++) {
      const Seg s = Decode(work[i], dlt);
      if (!s.ok) continue;
      if (s.fromClient && s.p.HasFlag(pkt::kFlagSYN) && !s.p.HasFlag(pkt::kFlagACK)) synAt[s.flow] = i;
      if (s.payloadLen == 0 || s.p.HasFlag(pkt::kFlagRST)) continue;
      if (s.fromClient) {
        if (auto it = synAt.find(s.flow); it != synAt.end()) {
          after[i].push_back(work[it->second]);
          synAt.erase(it);
          synRepeated++;
        }
      }
      if (chance(30)) {
        after[std::min(work.size() - 1, i + between(1, 4))].push_back(work[i]);
        duplicated++;
      }
      if (s.fromClient && chance(10)) {
        after[std::min(work.size() - 1, i + between(40, 200))].push_back(work[i]);
        resent++;
      }
    }
    for (size_t i = 0; i < work.size(); i++) {
      result.push_back(work[i]);
      for (auto& c : after[i]) {
        c.hdr.ts = work[i].hdr.ts;
        result.push_back(std::move(c));
      }
    }
    char line[200];
    std::snprintf(
        line, sizeof line,
        "packets_in=%zu packets_out=%zu duplicated=%d swapped=%d resent=%d syn_repeated=%d split=%d merged=%d",
        frames.size(), result.size(), duplicated, swapped, resent, synRepeated, split, merged);
    summary = line;
  }

  if (Reassemble(frames, dlt) != Reassemble(result, dlt)) {
    std::fprintf(stderr, "perturb: the output's byte streams differ from the input's\n");
    return 1;
  }
  pcap_dumper_t* d = pcap_dump_open(src, out.c_str());
  if (d == nullptr) {
    std::fprintf(stderr, "perturb: %s\n", pcap_geterr(src));
    return 1;
  }
  for (const auto& f : result) pcap_dump(reinterpret_cast<u_char*>(d), &f.hdr, f.bytes.data());
  pcap_dump_close(d);
  pcap_close(src);
  std::printf("%s\n", summary.c_str());
  return 0;
}
