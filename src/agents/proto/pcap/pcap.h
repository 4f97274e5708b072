#pragma once
// A thin layer over libpcap: one Pcap per capture handle (live device, capture file or pipe), the
// two packet handlers that decode every frame in place, statistics, and the device listing.
#include <pcap/pcap.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agents/proto/pcap/pkt/pkt.h"
#include "agents/proto/pcap/stat/stat.h"
#include "platform/error.h"
#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"

namespace zr::agents::proto::pcap {

// The per-packet function of the loops: true asks the loop to stop. The packet handed to the
// allocation-free loop is the handle's one record, valid only during the call.
using PacketFunc = std::function<bool(pkt::TcpPacket*)>;
// The allocating loop hands over a packet of its own per frame.
using OwnedPacketFunc = std::function<bool(std::unique_ptr<pkt::TcpPacket>)>;

inline constexpr size_t kErrbufSize = PCAP_ERRBUF_SIZE;

class Pcap : public std::enable_shared_from_this<Pcap> {
 public:
  // A live handle, not yet activated. On failure the error carries libpcap's buffer text.
  static Result<std::shared_ptr<Pcap>> Create(const std::string& device);
  // A capture file by name, or (with an empty name) the open descriptor fd, which the handle
  // owns from then on. pcap and pcapng are both recognised.
  static Result<std::shared_ptr<Pcap>> OpenOffline(const std::string& fileName, int fd = -1);

  ~Pcap();
  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;

  Status SetBufferSize(int bytes);
  Status SetSnaplen(int bytes);
  Status SetPromisc(bool on);
  Status SetTimeout(int ms);
  Status Activate();
  int32_t Datalink();
  // libpcap's error text when the last capture loop stopped on a read error before its end (a
  // damaged or cut capture file); empty when it ended normally.
  const std::string& LoopFailure() const { return loopFailure_; }

  // Compiles (optimised, netmask 0xFFFFFFFF) and installs a BPF program; its instruction count.
  Result<uint32_t> Setfilter(const std::string& filter);

  // Runs the capture loop on the calling thread: pcap_loop's loop, as pcap_dispatch calls with
  // one burst of the thread (platform/chan/burst.h) ended after each, so what a read's packets
  // send goes out together. A failure of the loop is only logged. An exception thrown by fn breaks
  // the loop and is rethrown once the loop has returned.
  void LoopWithCallbackAllocless(int count, PacketFunc fn);
  void LoopWithCallback(int count, OwnedPacketFunc fn);
  // The allocation-free loop with step's code inside libpcap's callback: step(&Packet), a call
  // through no std::function, for every decoded frame; true from it breaks the loop. step lives
  // until the loop returns.
  template <class Step>
  void LoopAllocless(int count, Step& step) {
    loopStep_ = &step;
    runLoop(count, &Pcap::handleAllocless<Step>);
  }
  // Asks a running loop to return; callable from any thread, the packet function included.
  // Returns after 1 ms.
  void BreakLoop();
  // One pcap_next_ex: (packet, 1) on a decoded frame; (zeroed packet, result) otherwise, where a
  // frame that does not decode gives 0.
  std::pair<pkt::TcpPacket, int> NextEx2();

  Result<stat::Stat> Getstats();
  // The handle's own counters (frames and decode failures), without libpcap's.
  stat::Stat Counters() const;
  Error GetErr();
  void Close();
  bool IsOpen();

  std::string FileName;
  std::string Device;
  std::vector<std::string> Filters;  // every filter installed, in order
  pkt::TcpPacket Packet;             // overwritten by every frame of the allocation-free loop
  int32_t Snaplen = 0;
  int32_t Promisc = 0;
  int32_t Timeout = 0;

 private:
  Pcap() = default;
  template <class Step>
  static void handleAllocless(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
    auto* p = reinterpret_cast<Pcap*>(user);
    if (p->loopError_) return;  // the loop is being broken after an exception
    p->countPacket();
    const auto s = pkt::NewPacketAllocless(*h, std::span<const uint8_t>(bytes, h->caplen), p->datalinkType_, p->Packet);
    if (s != pkt::PktDecodeOk) {
      p->countErr(s);
      return;
    }
    try {
      if ((*static_cast<Step*>(p->loopStep_))(&p->Packet)) p->BreakLoop();
    } catch (...) {
      // An exception must not unwind through libpcap's C frames.
      p->loopError_ = std::current_exception();
      pcap_breakloop(p->handle());
    }
  }
  static void handleAllocating(u_char* user, const pcap_pkthdr* h, const u_char* bytes);
  void runLoop(int count, pcap_handler handler);
  void countErr(pkt::PktDecodeStatus s) { pktErr_[s].fetch_add(1, std::memory_order_relaxed); }
  // Gives a saved capture's stream a large read buffer (owned here, freed after the stream).
  void bufferReads(FILE* f);

  PacketFunc loopCallback_;
  void* loopStep_ = nullptr;  // the allocation-free loop's step, during the loop
  OwnedPacketFunc ownedCallback_;
  // Taken by Close, BreakLoop and IsOpen: a BreakLoop from another task never meets a closed handle.
  platform::sync::BlockingMutex m_;
  // Set at creation and cleared by Close, both by the owner and under m_; other tasks (BreakLoop,
  // IsOpen) read it under m_. The owner's own calls read it through handle() without the lock, as
  // no other task ever writes it.
  pcap_t* cptr_ GUARDED_BY(m_) = nullptr;
  pcap_t* handle() const NO_THREAD_SAFETY_ANALYSIS { return cptr_; }
  void SetHandle(pcap_t* h) {
    platform::sync::MutexLock<platform::sync::BlockingMutex> lk(m_);
    cptr_ = h;
  }
  // libpcap's error text when the last loop stopped on a read error (a damaged file); empty else.
  std::string loopFailure_;
  int32_t datalinkType_ = -1;
  std::atomic<uint32_t> pktCnt_{0};
  // Only the task reading the handle counts (libpcap reads a handle from one task), so the count
  // needs no locked add per packet; readers on other tasks see it whole all the same.
  void countPacket() { pktCnt_.store(pktCnt_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  std::array<std::atomic<uint32_t>, pkt::kPktDecodeStatusCount> pktErr_{};
  std::exception_ptr loopError_;
  std::unique_ptr<char[]> readBuffer_;
  // Packets per read of the loop: a live read takes what the kernel has ready (-1); a saved
  // capture in a file is read in slices of this many; one read from a pipe (a helper, stdin) may
  // be the last for a while, so it takes one packet at a time.
  static constexpr int kFilePacketsPerRead = 256;
  int packetsPerRead_ = -1;
};

// Go's net.Flags bits used here.
inline constexpr uint32_t kFlagUp = 1;
inline constexpr uint32_t kFlagLoopback = 4;

struct Interface {
  std::string Name;
  std::string Description;
  std::array<uint8_t, 6> HardwareAddr{};
  std::vector<std::vector<uint8_t>> Addresses;  // 4-byte IPv4 and 16-byte IPv6 addresses
  uint32_t Flags = 0;
};

// Every capture device with at least one IP address, in libpcap's order.
Result<std::vector<Interface>> FindAllDevs();
// The conversion of libpcap's list, apart for tests.
std::vector<Interface> ConvertDevices(const pcap_if_t* list);

}  // namespace zr::agents::proto::pcap
