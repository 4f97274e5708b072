#pragma once
// One capture on one device. Run drives the packet source's loop; for every packet the per-packet
// step decides whether it is a request (its destination is a watched bind), finds or creates the
// connection keyed by the client endpoint, keeps the connections in least-recently-used order
// within a fixed capacity, reports connection events and files the packet into the connection.
//
// One process-wide lock (the sniffer lock) guards the registry of running sniffers, the byte totals
// of ended ones, and each sniffer's connection table as other tasks see it. The capture task is the
// only one that changes its sniffer's table: it changes it under the lock and reads it without, so
// the common packet takes no lock at all. Other tasks read the table under the lock; a processor
// that gives up its connection leaves the removal to the capture task. The lock is never held during
// handler calls, event sends or queue sends, but for the handler factory, which runs under it.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agents/proto/pcap/pkt/pkt.h"
#include "agents/proto/pcap/stat/stat.h"
#include "agents/proto/tcp/sniffer/connection.h"
#include "agents/proto/tcp/sniffer/generator.h"
#include "agents/proto/tcp/sniffer/handler.h"
#include "platform/chan/chan.h"
#include "platform/clock/clock.h"
#include "platform/error.h"
#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"
#include "platform/sync/mutex.h"

namespace zr::agents::proto::tcp::sniffer {

// Decoding mode; the names are the values of the capture-mode option.
enum CapSyncMode : uint8_t {
  CapSync = 0,
  CapAsync = 1,
  CapAuto = 2,
};
std::string_view String(CapSyncMode m);

// A watched server address: a 4- or 16-byte IP and a port.
struct TcpAddr {
  std::vector<uint8_t> IP;
  int Port = 0;
};

// Key of an endpoint: (48-bit address value << 16) | port. IPv4: the address bytes read as one
// little-endian word; IPv6: ipv6hash48 of the 16 bytes (different endpoints may share a key).
tcpConnectionKey EndpointKey(const TcpAddr& a);
tcpConnectionKey PacketSrcKey(const pcap::pkt::TcpPacket& p);
tcpConnectionKey PacketDstKey(const pcap::pkt::TcpPacket& p);
uint64_t ipv6hash48(const uint8_t b[16]);

// The process-wide sniffer lock: a short section each time, so the spinning mutex.
extern platform::sync::Mutex snifferMu;
platform::sync::Mutex& snifferMutex() RETURN_CAPABILITY(snifferMu);

class TcpConnectionSniffer : public std::enable_shared_from_this<TcpConnectionSniffer> {
 public:
  TcpConnectionSniffer() = default;
  TcpConnectionSniffer(const TcpConnectionSniffer&) = delete;
  TcpConnectionSniffer& operator=(const TcpConnectionSniffer&) = delete;

  // Runs the capture to its end on the calling thread. A limit outside 1 .. 2^32-1 is refused
  // with an error; a panic ends the run with an error as well (it has been logged). Either way
  // the source is closed and every other running sniffer is broken.
  Status Run(int64_t connectionLimit);

  // The source's statistics with the tracked connections and the reassembly's drops by reason
  // while this sniffer runs; end of data when it is not running.
  Result<pcap::stat::Stat> GetPacketStats();
  // The reassembly's drops so far (segments and bytes by reason).
  const DropCounters& Drops() const { return drops_; }
  // A snapshot of the tracked connections.
  std::vector<std::shared_ptr<tcpConnection>> Connections();

  void ReportIncompletePayload(bool on) { reportIncompletePayload = on; }
  void SetSyncMode(CapSyncMode m) { syncMode = m; }
  // The clock of the asynchronous waits and of the end-of-run wait (tests use a fake one).
  void SetClock(platform::clock::Clock& c) { clock_ = &c; }

  // The per-packet step (the capture loop's callback); never asks the loop to stop.
  bool perPacket(pcap::pkt::TcpPacket* p);

  // Set-up fields, filled before Run.
  std::string device;                                                      // the registry key
  std::shared_ptr<TcpPacketGenerator> handle;                              // cleared when Run ends
  std::vector<TcpAddr> bindings;                                           // watched server binds on this device
  TcpConnectionHandlerFactory handlerFactory;                              // cleared when the capture loop has ended
  std::shared_ptr<platform::chan::Chan<ConnectionState>> ConnectionEvent;  // events; none when unset
  std::shared_ptr<platform::chan::Chan<int>> exitedCh;                     // closed when Run ends, when set
  // SYN-to-first-response times; nothing reports on it in this agent.
  std::shared_ptr<platform::chan::Chan<platform::clock::Duration>> synResponseChan;
  bool supportIPv6 = false;
  bool reportIncompletePayload = true;
  CapSyncMode syncMode = CapSync;
  bool captureResponses = true;

  std::atomic<int32_t> activeAsyncConns{0};

 private:
  friend void pktProcessorFunc(std::shared_ptr<tcpConnection> c, std::shared_ptr<TcpConnectionSniffer> s);
  friend std::pair<uint64_t, uint64_t> GetGlobalStats();

  void capture();
  void endSteps();
  // perPacket's body, inline in the capture loop's callback.
  [[gnu::always_inline]] inline bool perPacketStep(pcap::pkt::TcpPacket* p);
  // The steps of perPacket. The common packet (a tracked connection, no RST, FIN or SYN) takes the
  // short path in perPacket itself; every other one, the rare path (perPacketRare, below).
  // Files a packet without payload into its connection, when the connection waits for acknowledgements.
  void fileAck(tcpConnection& c, pcap::pkt::TcpPacket& p);
  // Files a segment into its connection: decoded here, or queued to the connection's processor. K
  // tells what the caller knows of it (tcpConnection::Known).
  template <tcpConnection::Known K = tcpConnection::Known::Nothing>
  [[gnu::always_inline]] inline void fileSegment(tcpConnection& c, pcap::pkt::TcpPacket& p, tcpConnectionKey key);
  // After a push that stopped decoding (stop), or left a message incomplete in the automatic mode.
  // Only the stop is passed: the push's whole result, built for the call, cost every filing.
  [[gnu::noinline]] void afterPush(tcpConnection& c, bool stop, tcpConnectionKey key);
  [[gnu::noinline]] void queueCopy(tcpConnection& c, const pcap::pkt::TcpPacket& p);
  // Called with the sniffer lock held (lk); releases it around the close and the event.
  void disposeConnection(tcpConnectionKey key, bool evicted, platform::sync::UniqueLock<platform::sync::Mutex>& lk)
      REQUIRES(snifferMu);
  // Removes a connection whose processor ended with a panic, when it is still the one tracked: other
  // tasks no longer see it at once, and the capture task takes it out of the table before its next
  // packet.
  void forgetConnection(const std::shared_ptr<tcpConnection>& c);
  // The capture task's part of forgetConnection.
  [[gnu::noinline]] void dropForgotten();
  // Whether c was given up by its processor and still waits in the table for dropForgotten.
  bool forgotten(const tcpConnection* c) const REQUIRES(snifferMu);
  // Ends a tracked connection: out of the table and the LRU list, closed, its event sent.
  void closeConnection(std::shared_ptr<tcpConnection> c, bool fin);
  void sendEvent(ConnectionState s);
  void sendConnOpen(bool syn) { sendEvent(syn ? ConnOpenSyn : ConnOpenNoSyn); }
  void sendConnClose(bool fin) { sendEvent(fin ? ConnCloseFin : ConnCloseRst); }
  void setAsyncMode(const std::shared_ptr<tcpConnection>& c);

  // Whether a packet on untracked endpoints resends bytes of a connection that has ended. A client
  // packet that carries the ended connection on sets serverEnd to where the server's bytes stood.
  bool closedBefore(tcpConnectionKey key, const pcap::pkt::TcpPacket& p, std::optional<uint32_t>& serverEnd);
  // Remembers where a connection's client ended; and where its server ended when the connection
  // was let go while still open, so that its client carrying it on finds the server's bytes taken.
  void rememberClosed(const tcpConnection& c, bool stillOpen);

  // The tracked connections, with a direct-mapped index in front of the hash table: a packet finds
  // its connection with a multiply and a shift instead of the table's bucket division. The table
  // keeps ownership and its own order, which is the order connections close in at the end.
  //
  // Only the capture task changes the table, and it does so under the sniffer lock: it finds its
  // connections without the lock, while other tasks read the table under it (concurrent lookups
  // in a hash table are reads). The index is the capture task's alone.
  class ConnectionTable {
   public:
    using Map = std::unordered_map<tcpConnectionKey, std::shared_ptr<tcpConnection>>;
    using Entry = Map::value_type;
    // The entry of key, or null; the capture task's lookup. Entries do not move when the table grows.
    Entry* find(tcpConnectionKey key) {
      Slot& s = slots_[slotOf(key)];
      if (s.entry != nullptr && s.key == key) return s.entry;
      auto it = map_.find(key);
      if (it == map_.end()) return nullptr;
      s = Slot{key, &*it};
      return s.entry;
    }
    // Whether c is the connection tracked for key; the lookup of other tasks, without the index.
    bool holds(tcpConnectionKey key, const tcpConnection* c) const REQUIRES(snifferMu) {
      auto it = map_.find(key);
      return it != map_.end() && it->second.get() == c;
    }
    void emplace(tcpConnectionKey key, std::shared_ptr<tcpConnection> c) REQUIRES(snifferMu) {
      map_.emplace(key, std::move(c));
    }
    void erase(tcpConnectionKey key) REQUIRES(snifferMu) {
      Slot& s = slots_[slotOf(key)];
      if (s.key == key) s = Slot{};
      map_.erase(key);
    }
    void clear() REQUIRES(snifferMu) {
      slots_.fill(Slot{});
      map_.clear();
    }
    void reserve(size_t n) REQUIRES(snifferMu) { map_.reserve(n); }
    size_t size() const REQUIRES(snifferMu) { return map_.size(); }
    Map::iterator begin() REQUIRES(snifferMu) { return map_.begin(); }
    Map::iterator end() REQUIRES(snifferMu) { return map_.end(); }

   private:
    static constexpr int kSlotBits = 10;
    struct Slot {
      tcpConnectionKey key = 0;
      Entry* entry = nullptr;
    };
    static size_t slotOf(tcpConnectionKey key) {
      return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
    }
    std::array<Slot, size_t{1} << kSlotBits> slots_{};
    Map map_;
  };
  ConnectionTable connections_;
  // entry: the packet's connection in the table, or null.
  [[gnu::noinline]] void perPacketRare(pcap::pkt::TcpPacket* p, tcpConnectionKey key, ConnectionTable::Entry* entry);
  // Connections given up by their processors, until the capture task drops them from the table;
  // forgetPending_ tells it that there are some, without the lock.
  std::vector<std::shared_ptr<tcpConnection>> forgotten_ GUARDED_BY(snifferMu);
  std::atomic<bool> forgetPending_{false};
  // This sniffer's request and response bytes: only the capture task adds to them, with a plain
  // load and store, and GetGlobalStats reads them under the sniffer lock while the sniffer runs.
  std::atomic<uint64_t> requestBytes_{0};
  std::atomic<uint64_t> responseBytes_{0};
  void countBytes(bool isRequest, uint64_t n) {
    std::atomic<uint64_t>& total = isRequest ? requestBytes_ : responseBytes_;
    total.store(total.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  // The rest of the tracking state is the capture task's alone.
  // The end of the client's bytes of recently closed connections.
  struct ClosedEnd {
    tcpConnectionKey key = 0;
    uint32_t end = 0;
    bool valid = false;
    // The end of the server's bytes, when they were seen and the connection was let go open.
    uint32_t serverEnd = 0;
    bool serverKnown = false;
  };
  std::array<ClosedEnd, 256> closed_{};
  size_t closedNext_ = 0;
  // The tracked connections in order of use, the least recent at the front, linked through the
  // connections themselves: a packet moves its connection to the back with a few pointer writes.
  // Every connection in the table is in it, and leaves it when it leaves the table.
  class UsageOrder {
   public:
    explicit UsageOrder(uint64_t capacity) : capacity_(capacity) {}
    bool IsFull() const { return size_ >= capacity_; }
    tcpConnection* Front() const { return front_; }
    void PushBack(tcpConnection& c) {
      link(c);
      c.inUsageOrder = true;
      size_++;
    }
    void MoveToBack(tcpConnection& c) {
      if (&c == back_) return;
      // c is in the order and not at its back: it has a successor, and the order has a back.
      (c.usagePrev != nullptr ? c.usagePrev->usageNext : front_) = c.usageNext;
      c.usageNext->usagePrev = c.usagePrev;
      c.usagePrev = back_;
      c.usageNext = nullptr;
      back_->usageNext = &c;
      back_ = &c;
    }
    void Remove(tcpConnection& c) {
      if (!c.inUsageOrder) return;
      unlink(c);
      c.usagePrev = c.usageNext = nullptr;
      c.inUsageOrder = false;
      size_--;
    }

   private:
    void unlink(tcpConnection& c) {
      (c.usagePrev != nullptr ? c.usagePrev->usageNext : front_) = c.usageNext;
      (c.usageNext != nullptr ? c.usageNext->usagePrev : back_) = c.usagePrev;
    }
    void link(tcpConnection& c) {
      c.usagePrev = back_;
      c.usageNext = nullptr;
      (back_ != nullptr ? back_->usageNext : front_) = &c;
      back_ = &c;
    }
    uint64_t capacity_;
    uint64_t size_ = 0;
    tcpConnection* front_ = nullptr;
    tcpConnection* back_ = nullptr;
  };
  std::optional<UsageOrder> idleConnByUsage_;
  DropCounters drops_;
  // The watched binds' keys, sorted. Every packet looks its destination up; a device has a few
  // binds, which a scan finds without a hash table's division.
  std::vector<tcpConnectionKey> bindingKeys_;
  // Mostly a device has one bind: its key, and whether it is the only one, spare the scan.
  tcpConnectionKey soleBindingKey_ = 0;
  bool soleBinding_ = false;
  bool watchedBind(tcpConnectionKey k) const {
    if (soleBinding_) [[likely]]
      return k == soleBindingKey_;
    if (bindingKeys_.size() > 8) return std::ranges::binary_search(bindingKeys_, k);
    return std::ranges::find(bindingKeys_, k) != bindingKeys_.end();
  }
  platform::clock::Clock* clock_ = &platform::clock::Real();
};

// The processor task of a connection in asynchronous decoding.
void pktProcessorFunc(std::shared_ptr<tcpConnection> c, std::shared_ptr<TcpConnectionSniffer> s);

// Request and response bytes (payload plus TCP/IP headers) over all sniffers since start.
std::pair<uint64_t, uint64_t> GetGlobalStats();

// Set to 1 for every packet with payload in that direction; read and cleared by the watchdog.
extern std::atomic<uint64_t> requestSeen;
extern std::atomic<uint64_t> responseSeen;

// Breaks the capture loop of every registered sniffer.
void nukeAllSniffers();

}  // namespace zr::agents::proto::tcp::sniffer
