#include "agents/proto/pcap/pcap.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "log/log.h"
#include "platform/chan/burst.h"

namespace zr::agents::proto::pcap {

namespace {

Error errnum(int rc) { return Error("(errnum=" + std::to_string(rc) + ")"); }

Error invalidDlt(int32_t dlt) { return Error("invalid DLT " + std::to_string(dlt)); }

Error closedHandle() { return Error("pcap handle is closed"); }

// Only one device listing runs at a time.
platform::sync::BlockingMutex devsMutex;

using Lock = platform::sync::MutexLock<platform::sync::BlockingMutex>;

Result<std::vector<Interface>> FindAllDevsLocked() REQUIRES(devsMutex) {
  char errbuf[kErrbufSize] = {};
  pcap_if_t* list = nullptr;
  if (pcap_findalldevs(&list, errbuf) != 0 || list == nullptr) {
    if (list != nullptr) pcap_freealldevs(list);
    return Err(std::string(errbuf));
  }
  std::vector<Interface> out = ConvertDevices(list);
  pcap_freealldevs(list);
  return out;
}

// One line naming a link type the packet decoder does not read, with what to capture instead.
void warnUnsupportedLinkType(int32_t dlt) {
  if (dlt == pkt::kDltNull || dlt == pkt::kDltEthernet || dlt == pkt::kDltLinuxSll) return;
  const char* name = pcap_datalink_val_to_name(dlt);
  log::Warnf(
      "unsupported link type %d (%s): no packet of it can be decoded; capture on the device itself (Ethernet), "
      "with -y LINUX_SLL for -i any, or on lo",
      dlt, name != nullptr ? name : "unknown");
}

}  // namespace

Pcap::~Pcap() { Close(); }

Result<std::shared_ptr<Pcap>> Pcap::Create(const std::string& device) {
  std::shared_ptr<Pcap> p(new Pcap());
  p->Device = device;
  char errbuf[kErrbufSize] = {};
  p->SetHandle(pcap_create(device.c_str(), errbuf));
  if (p->handle() == nullptr) return Err(std::string(errbuf));
  return p;
}

Result<std::shared_ptr<Pcap>> Pcap::OpenOffline(const std::string& fileName, int fd) {
  std::shared_ptr<Pcap> p(new Pcap());
  char errbuf[kErrbufSize] = {};
  FILE* f = nullptr;
  if (fileName == "-") {
    p->FileName = fileName;
    p->SetHandle(pcap_open_offline(fileName.c_str(), errbuf));
    if (p->handle() == nullptr) return Err(std::string(errbuf));
  } else if (!fileName.empty()) {
    p->FileName = fileName;
    f = std::fopen(fileName.c_str(), "rb");
    if (f == nullptr) return Err(fileName + ": " + std::strerror(errno));
  } else {
    if (fd < 0) return Err("OpenOffline: neither a file name nor an open file");
    // libpcap reads the stream with blocking stdio reads.
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && (fl & O_NONBLOCK) != 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    f = fdopen(fd, "rb");
    if (f == nullptr) return Err(std::string("fdopen: ") + std::strerror(errno));
  }
  if (f != nullptr) {
    p->bufferReads(f);
    p->SetHandle(pcap_fopen_offline(f, errbuf));
    if (p->handle() == nullptr) {
      std::fclose(f);
      p->readBuffer_.reset();
      return Err(std::string(errbuf));
    }
  }
  p->Snaplen = pcap_snapshot(p->handle());
  struct stat st {};
  FILE* rf = pcap_file(p->handle());
  p->packetsPerRead_ = rf != nullptr && fstat(fileno(rf), &st) == 0 && S_ISREG(st.st_mode) ? kFilePacketsPerRead : 1;
  p->datalinkType_ = pcap_datalink(p->handle());
  if (p->datalinkType_ < 0) {
    int32_t dlt = p->datalinkType_;
    p->Close();
    return Err(invalidDlt(dlt));
  }
  warnUnsupportedLinkType(p->datalinkType_);
  return p;
}

void Pcap::bufferReads(FILE* f) {
  // A saved capture is read record by record through stdio; its default page-sized buffer would
  // cost a system call every few packets. A buffer that fits in a core's L2 cache beside the decoders
  // is read back from there: one of a megabyte is copied in by the kernel only to be fetched again
  // from memory, and decoding ran about 8 % slower with it.
  constexpr size_t kReadBuffer = size_t{256} << 10;
  readBuffer_ = std::make_unique_for_overwrite<char[]>(kReadBuffer);
  if (std::setvbuf(f, readBuffer_.get(), _IOFBF, kReadBuffer) != 0) readBuffer_.reset();
  // Only the capture loop's thread reads the file, and libpcap takes each record in two reads:
  // stdio's own lock would cost four atomic operations a packet.
  __fsetlocking(f, FSETLOCKING_BYCALLER);
}

Status Pcap::SetBufferSize(int bytes) {
  if (bytes < 0) return Err("negative buffer size");
  if (handle() == nullptr) return Err(closedHandle());
  int rc = pcap_set_buffer_size(handle(), bytes);
  if (rc < 0) return Err(errnum(rc));
  return {};
}

Status Pcap::SetSnaplen(int bytes) {
  if (handle() == nullptr) return Err(closedHandle());
  int rc = pcap_set_snaplen(handle(), bytes);
  if (rc != 0) return Err(errnum(rc));
  Snaplen = bytes;
  return {};
}

Status Pcap::SetPromisc(bool on) {
  if (handle() == nullptr) return Err(closedHandle());
  int rc = pcap_set_promisc(handle(), on ? 1 : 0);
  if (rc != 0) return Err(errnum(rc));
  Promisc = on ? 1 : 0;
  return {};
}

Status Pcap::SetTimeout(int ms) {
  if (handle() == nullptr) return Err(closedHandle());
  int rc = pcap_set_timeout(handle(), ms);
  if (rc != 0) return Err(errnum(rc));
  Timeout = ms;
  return {};
}

Status Pcap::Activate() {
  if (handle() == nullptr) return Err(closedHandle());
  // A warning (positive) fails as well as an error: the handle may not capture as asked.
  int rc = pcap_activate(handle());
  if (rc != 0) return Err(errnum(rc));
  datalinkType_ = pcap_datalink(handle());
  if (datalinkType_ < 0) return Err(invalidDlt(datalinkType_));
  warnUnsupportedLinkType(datalinkType_);
  return {};
}

int32_t Pcap::Datalink() {
  if (handle() == nullptr) return -1;
  return pcap_datalink(handle());
}

Result<uint32_t> Pcap::Setfilter(const std::string& filter) {
  if (handle() == nullptr) return Err(closedHandle());
  bpf_program prog{};
  if (pcap_compile(handle(), &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) == -1) return Err(GetErr());
  const uint32_t n = prog.bf_len;
  if (pcap_setfilter(handle(), &prog) == -1) {
    Error e = GetErr();
    pcap_freecode(&prog);
    return Err(std::move(e));
  }
  Filters.push_back(filter);
  pcap_freecode(&prog);
  return n;
}

void Pcap::handleAllocating(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
  auto* p = reinterpret_cast<Pcap*>(user);
  if (p->loopError_) return;
  p->countPacket();
  try {
    auto pk = std::make_unique<pkt::TcpPacket>();
    if (pkt::NewPacketAllocless(*h, std::span<const uint8_t>(bytes, h->caplen), p->datalinkType_, *pk) !=
        pkt::PktDecodeOk) {
      p->countErr(pkt::PktDecodeUnknown);
      return;
    }
    if (p->ownedCallback_(std::move(pk))) p->BreakLoop();
  } catch (...) {
    p->loopError_ = std::current_exception();
    pcap_breakloop(p->handle());
  }
}

void Pcap::runLoop(int count, pcap_handler handler) {
  if (handle() == nullptr) return;
  loopError_ = nullptr;
  loopFailure_.clear();
  const bool live = pcap_file(handle()) == nullptr;
  int rc = 0;
  {
    platform::chan::Burst burst;
    for (;;) {
      const int want = count > 0 && (packetsPerRead_ < 0 || count < packetsPerRead_) ? count : packetsPerRead_;
      rc = pcap_dispatch(handle(), want, handler, reinterpret_cast<u_char*>(this));
      burst.End();
      // As pcap_loop: a live read that timed out with nothing is read again, a saved capture has
      // ended; a break asked for during a read is seen by the next one.
      if (rc == 0 && live) continue;
      if (rc <= 0) break;
      if (count > 0) {
        count -= rc;
        if (count <= 0) {
          rc = 0;
          break;
        }
      }
    }
  }
  if (loopError_) {
    std::exception_ptr e = std::exchange(loopError_, nullptr);
    std::rethrow_exception(e);
  }
  if (rc == -1) {
    loopFailure_ = GetErr().Text();
    log::Warnln("pcap_loop failure:", loopFailure_);
  }
}

void Pcap::LoopWithCallbackAllocless(int count, PacketFunc fn) {
  loopCallback_ = std::move(fn);
  LoopAllocless(count, loopCallback_);
}

void Pcap::LoopWithCallback(int count, OwnedPacketFunc fn) {
  ownedCallback_ = std::move(fn);
  runLoop(count, &Pcap::handleAllocating);
}

void Pcap::BreakLoop() {
  // pcap_breakloop only raises a flag (and wakes a poll); it is safe from any thread as long as
  // the handle is open, which the lock guarantees against a concurrent Close.
  {
    Lock lk(m_);
    if (cptr_ != nullptr) pcap_breakloop(cptr_);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::pair<pkt::TcpPacket, int> Pcap::NextEx2() {
  if (handle() == nullptr) return {pkt::TcpPacket{}, -1};
  pcap_pkthdr* h = nullptr;
  const u_char* bytes = nullptr;
  int rc = pcap_next_ex(handle(), &h, &bytes);
  if (rc != 1) return {pkt::TcpPacket{}, rc};
  countPacket();
  pkt::TcpPacket p;
  if (pkt::NewPacketAllocless(*h, std::span<const uint8_t>(bytes, h->caplen), datalinkType_, p) != pkt::PktDecodeOk) {
    countErr(pkt::PktDecodeUnknown);
    return {pkt::TcpPacket{}, 0};
  }
  return {std::move(p), 1};
}

Result<stat::Stat> Pcap::Getstats() {
  if (handle() == nullptr) return Err(closedHandle());
  pcap_stat ps{};
  if (pcap_stats(handle(), &ps) == -1) return Err(GetErr());
  stat::Stat s = Counters();
  s.Received = ps.ps_recv;
  s.Dropped = ps.ps_drop;
  s.IfDropped = ps.ps_ifdrop;
  return s;
}

stat::Stat Pcap::Counters() const {
  stat::Stat s;
  for (int i = 1; i < pkt::kPktDecodeStatusCount; i++) {
    uint32_t n = pktErr_[i].load(std::memory_order_relaxed);
    if (n != 0) s.DecodeErr[std::string(pkt::String(static_cast<pkt::PktDecodeStatus>(i)))] = n;
  }
  s.Captured = pktCnt_.load(std::memory_order_relaxed);
  return s;
}

Error Pcap::GetErr() {
  if (handle() == nullptr) return closedHandle();
  return Error(pcap_geterr(handle()));
}

void Pcap::Close() {
  Lock lk(m_);
  if (cptr_ != nullptr) {
    pcap_close(cptr_);
    cptr_ = nullptr;
  }
  readBuffer_.reset();  // the stream that used it is closed
}

bool Pcap::IsOpen() {
  Lock lk(m_);
  return cptr_ != nullptr;
}

std::vector<Interface> ConvertDevices(const pcap_if_t* list) {
  static constexpr std::array<uint8_t, 6> kLoopbackHw = {0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50};
  static constexpr std::array<uint8_t, 6> kOtherHw = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  std::vector<Interface> out;
  for (const pcap_if_t* d = list; d != nullptr; d = d->next) {
    if (d->name == nullptr || d->name[0] == '\0') break;
    Interface i;
    i.Name = d->name;
    if (d->description != nullptr) i.Description = d->description;
    const bool loopback = (d->flags & PCAP_IF_LOOPBACK) != 0;
    i.Flags = kFlagUp | (loopback ? kFlagLoopback : 0);
    i.HardwareAddr = loopback ? kLoopbackHw : kOtherHw;
    for (const pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
      if (a->addr == nullptr) continue;
      const auto* raw = reinterpret_cast<const uint8_t*>(a->addr);
      if (a->addr->sa_family == AF_INET) {
        i.Addresses.emplace_back(raw + 4, raw + 8);
      } else if (a->addr->sa_family == AF_INET6) {
        i.Addresses.emplace_back(raw + 8, raw + 24);
      } else {
        // Link-layer addresses and the like: skipped.
        ZR_DEBUGF("Unsupported address type %d", a->addr->sa_family);
      }
    }
    if (!i.Addresses.empty()) out.push_back(std::move(i));
  }
  return out;
}

Result<std::vector<Interface>> FindAllDevs() {
  Lock lk(devsMutex);
  return FindAllDevsLocked();
}

}  // namespace zr::agents::proto::pcap
