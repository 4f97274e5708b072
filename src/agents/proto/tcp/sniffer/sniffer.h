#pragma once
// One capture on one device. Run drives the packet source's loop; for every packet the per-packet
// step decides whether it is a request (its destination is a watched bind), finds or creates the
// connection keyed by the client endpoint, keeps the connections in least-recently-used order
// within a fixed capacity, reports connection events and files the packet into the connection.
//
// One process-wide lock (the sniffer lock) guards the registry of running sniffers, the byte
// totals, and each sniffer's connection table and LRU list. It is never held during handler
// calls, event sends or queue sends, but for the handler factory, which runs under it.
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
#include "agents/proto/utils/u64dllist/u64dllist.h"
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

// The process-wide sniffer lock. Every packet takes it once, so it is the spinning mutex: one
// atomic operation to lock and one to unlock while nobody else holds it.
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

  void capture();
  void endSteps();
  // Called with the sniffer lock held (lk); releases it around the close and the event.
  void disposeConnection(tcpConnectionKey key, bool evicted, platform::sync::UniqueLock<platform::sync::Mutex>& lk)
      REQUIRES(snifferMu);
  // Removes a connection whose processor ended with a panic, when it is still the one tracked.
  void forgetConnection(const std::shared_ptr<tcpConnection>& c);
  // Ends a tracked connection: out of the table and the LRU list, closed, its event sent.
  void closeConnection(platform::sync::UniqueLock<platform::sync::Mutex>& lk, std::shared_ptr<tcpConnection> c,
                       bool fin) REQUIRES(snifferMu);
  void sendEvent(ConnectionState s);
  void sendConnOpen(bool syn) { sendEvent(syn ? ConnOpenSyn : ConnOpenNoSyn); }
  void sendConnClose(bool fin) { sendEvent(fin ? ConnCloseFin : ConnCloseRst); }
  void setAsyncMode(const std::shared_ptr<tcpConnection>& c);

  // Whether a packet on untracked endpoints resends bytes of a connection that has ended. A client
  // packet that carries the ended connection on sets serverEnd to where the server's bytes stood.
  bool closedBefore(tcpConnectionKey key, const pcap::pkt::TcpPacket& p, std::optional<uint32_t>& serverEnd)
      REQUIRES(snifferMu);
  // Remembers where a connection's client ended; and where its server ended when the connection
  // was let go while still open, so that its client carrying it on finds the server's bytes taken.
  void rememberClosed(const tcpConnection& c, bool stillOpen) REQUIRES(snifferMu);

  // The tracked connections, with a direct-mapped index in front of the hash table: a packet finds
  // its connection with a multiply and a shift instead of the table's bucket division. The table
  // keeps ownership and its own order, which is the order connections close in at the end.
  class ConnectionTable {
   public:
    using Map = std::unordered_map<tcpConnectionKey, std::shared_ptr<tcpConnection>>;
    using Entry = Map::value_type;
    // The entry of key, or null. Entries do not move when the table grows.
    Entry* find(tcpConnectionKey key) {
      Slot& s = slots_[slotOf(key)];
      if (s.entry != nullptr && s.key == key) return s.entry;
      auto it = map_.find(key);
      if (it == map_.end()) return nullptr;
      s = Slot{key, &*it};
      return s.entry;
    }
    void emplace(tcpConnectionKey key, std::shared_ptr<tcpConnection> c) { map_.emplace(key, std::move(c)); }
    void erase(tcpConnectionKey key) {
      Slot& s = slots_[slotOf(key)];
      if (s.key == key) s = Slot{};
      map_.erase(key);
    }
    void clear() {
      slots_.fill(Slot{});
      map_.clear();
    }
    void reserve(size_t n) { map_.reserve(n); }
    size_t size() const { return map_.size(); }
    Map::iterator begin() { return map_.begin(); }
    Map::iterator end() { return map_.end(); }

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
  ConnectionTable connections_ GUARDED_BY(snifferMu);
  // The end of the client's bytes of recently closed connections.
  struct ClosedEnd {
    tcpConnectionKey key = 0;
    uint32_t end = 0;
    bool valid = false;
    // The end of the server's bytes, when they were seen and the connection was let go open.
    uint32_t serverEnd = 0;
    bool serverKnown = false;
  };
  std::array<ClosedEnd, 256> closed_ GUARDED_BY(snifferMu){};
  size_t closedNext_ GUARDED_BY(snifferMu) = 0;
  std::optional<utils::u64dllist::List> idleConnByUsage_ GUARDED_BY(snifferMu);
  DropCounters drops_;
  // The watched binds' keys, sorted. Every packet looks its destination up; a device has a few
  // binds, which a scan finds without a hash table's division.
  std::vector<tcpConnectionKey> bindingKeys_;
  bool watchedBind(tcpConnectionKey k) const {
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
