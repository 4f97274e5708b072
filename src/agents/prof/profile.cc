/*
 * Builds pprof profiles of this process and serializes them. A small protobuf encoder turns a
 * PprofProfile into profile.proto bytes, resolving each program counter to a symbol and an
 * executable mapping from /proc/self/maps, and Gzip wraps the result. CPU profiles come from a
 * SIGPROF interval timer whose handler stores backtraces in a fixed slot array between
 * StartCPUProfile and StopCPUProfile, which then counts identical stacks. Thread-stack profiles
 * signal each thread in turn and wait for its handler to record its own backtrace. Other kinds get
 * a profile with the right types and no samples.
 */
#include "agents/prof/profile.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <unordered_map>

#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"
#include "platform/syserr.h"

namespace zr::agents::prof {

namespace {

// --- protobuf wire encoding -------------------------------------------------------------------

void Varint(std::string& out, uint64_t v) {
  // Seven bits per byte, lowest first, with the high bit marking that more follow: 300 becomes
  // 0xAC 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
// The tag is the field number shifted left by three with the wire type in the low bits: field 2,
// type 2 gives 0x12.
void Key(std::string& out, int field, int wire) { Varint(out, (static_cast<uint64_t>(field) << 3) | wire); }
void IntField(std::string& out, int field, uint64_t v) {
  // A zero value writes nothing, so zero indices, times and durations are absent from the output.
  if (v == 0) return;
  Key(out, field, 0);
  Varint(out, v);
}
// Length-delimited field of tag, byte length and bytes, used for strings and nested messages
// alike.
void BytesField(std::string& out, int field, const std::string& b) {
  Key(out, field, 2);
  Varint(out, b.size());
  out += b;
}
// All varints go into one length-delimited body; an empty list writes no field at all.
void Packed(std::string& out, int field, const std::vector<uint64_t>& vs) {
  if (vs.empty()) return;
  std::string body;
  for (uint64_t v : vs) Varint(body, v);
  BytesField(out, field, body);
}

// Profile string table: index 0 is the empty string, entered first by the constructor, and each
// distinct string gets the next index once.
class Strings {
 public:
  Strings() { Index(""); }
  int64_t Index(const std::string& s) {
    // emplace keeps an existing entry, so a repeated string returns its first index and the table
    // holds no duplicates.
    auto [it, added] = index_.emplace(s, static_cast<int64_t>(table_.size()));
    if (added) table_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& Table() const { return table_; }

 private:
  std::unordered_map<std::string, int64_t> index_;
  std::vector<std::string> table_;
};

// ValueType message of type and unit as string-table indices; an empty string maps to 0 and is
// then omitted.
std::string EncodeValueType(Strings& st, const ValueType& vt) {
  std::string b;
  IntField(b, 1, st.Index(vt.type));
  IntField(b, 2, st.Index(vt.unit));
  return b;
}

struct Mapping {
  uintptr_t start = 0, limit = 0, offset = 0;
  std::string file;
};

// Collects the executable mappings; each line is range, permissions, offset, device, inode, then a
// path that may be empty or hold blanks.
std::vector<Mapping> ReadMappings() {
  std::vector<Mapping> out;
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string range, perms, off, dev, inode, file;
    ls >> range >> perms >> off >> dev >> inode;
    // The rest of the line is read whole so blanks inside the path survive; the leading padding is
    // stripped next.
    std::getline(ls, file);
    const auto first = file.find_first_not_of(' ');
    file = first == std::string::npos ? "" : file.substr(first);
    // Only regions with x as the third permission letter can hold program counters, so the others
    // are skipped.
    if (perms.size() < 3 || perms[2] != 'x') continue;
    const auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    Mapping m;
    // Addresses and offset are hexadecimal without a prefix, e.g. "7f12a000-7f12b000".
    m.start = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
    m.limit = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
    m.offset = std::strtoull(off.c_str(), nullptr, 16);
    m.file = file;
    out.push_back(std::move(m));
  }
  return out;
}

// Resolves a pc to its demangled symbol, falling back to the mangled name if demangling fails, or
// to the hex address when dladdr finds no symbol.
std::string SymbolName(uintptr_t pc) {
  Dl_info info{};
  // A return address points past the call; its function is the one of the byte before.
  if (pc == 0 || ::dladdr(reinterpret_cast<void*>(pc - 1), &info) == 0 || info.dli_sname == nullptr) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%zx", static_cast<size_t>(pc));
    return buf;
  }
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, so it is released with free.
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status),
                                                &std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(info.dli_sname);
}

}  // namespace

// Fields go out in order: sample types, samples, used mappings, locations, functions, string
// table, then times, period type and period. Locations and functions are created while samples are
// walked, so their ids run from 1 in first-seen order.
std::string EncodeProto(const PprofProfile& p) {
  Strings st;
  std::string out;
  for (const auto& vt : p.sampleTypes) BytesField(out, 1, EncodeValueType(st, vt));

  const std::vector<Mapping> maps = ReadMappings();
  std::unordered_map<uintptr_t, uint64_t> locIds;    // pc -> location id
  std::unordered_map<std::string, uint64_t> funIds;  // name -> function id
  std::string locations, functions;
  std::vector<bool> mapUsed(maps.size(), false);
  // Returns the id for pc, creating its location, and its function for a new symbol name, on first
  // sight; two pcs in one function share one function id.
  auto location = [&](uintptr_t pc) -> uint64_t {
    auto it = locIds.find(pc);
    if (it != locIds.end()) return it->second;
    const uint64_t id = locIds.size() + 1;
    locIds.emplace(pc, id);
    const std::string name = SymbolName(pc);
    uint64_t fid;
    if (auto f = funIds.find(name); f != funIds.end()) {
      fid = f->second;
    } else {
      fid = funIds.size() + 1;
      funIds.emplace(name, fid);
      std::string fb;
      IntField(fb, 1, fid);
      // Name and system name are both the symbol text.
      IntField(fb, 2, st.Index(name));
      IntField(fb, 3, st.Index(name));
      BytesField(functions, 5, fb);
    }
    std::string lb;
    IntField(lb, 1, id);
    for (size_t i = 0; i < maps.size(); i++) {
      if (pc >= maps[i].start && pc < maps[i].limit) {
        // A mapping id is its position in maps plus one, and only mappings hit here are written
        // later.
        IntField(lb, 2, i + 1);
        mapUsed[i] = true;
        break;
      }
    }
    IntField(lb, 3, pc);
    std::string line;
    IntField(line, 1, fid);
    // One Line entry naming the function; no line number is known.
    BytesField(lb, 4, line);
    BytesField(locations, 4, lb);
    return id;
  };

  for (const auto& s : p.samples) {
    std::string sb;
    std::vector<uint64_t> ids;
    for (uintptr_t pc : s.stack) ids.push_back(location(pc));
    Packed(sb, 1, ids);
    std::vector<uint64_t> vals;
    // Values are stored as their two's-complement bits, so a negative value becomes a ten-byte
    // varint.
    for (int64_t v : s.values) vals.push_back(static_cast<uint64_t>(v));
    Packed(sb, 2, vals);
    for (const auto& [k, v] : s.labels) {
      std::string lab;
      IntField(lab, 1, st.Index(k));
      IntField(lab, 2, st.Index(v));
      BytesField(sb, 3, lab);
    }
    BytesField(out, 2, sb);
  }
  // Only mappings referenced by some location are written, keeping unrelated libraries out.
  for (size_t i = 0; i < maps.size(); i++) {
    if (!mapUsed[i]) continue;
    std::string mb;
    IntField(mb, 1, i + 1);
    IntField(mb, 2, maps[i].start);
    IntField(mb, 3, maps[i].limit);
    IntField(mb, 4, maps[i].offset);
    IntField(mb, 5, st.Index(maps[i].file));
    Key(mb, 7, 0);  // has_functions: the locations carry resolved names
    Varint(mb, 1);
    BytesField(out, 3, mb);
  }
  out += locations;
  out += functions;
  // Without a period type, field 11 is left out rather than written with empty indices.
  if (!p.periodType.type.empty()) {
    // Index the period type's strings before the table is written.
    const std::string pt = EncodeValueType(st, p.periodType);
    for (const auto& s : st.Table()) BytesField(out, 6, s);
    IntField(out, 9, static_cast<uint64_t>(p.timeNanos));
    IntField(out, 10, static_cast<uint64_t>(p.durationNanos));
    BytesField(out, 11, pt);
  } else {
    for (const auto& s : st.Table()) BytesField(out, 6, s);
    IntField(out, 9, static_cast<uint64_t>(p.timeNanos));
    IntField(out, 10, static_cast<uint64_t>(p.durationNanos));
  }
  IntField(out, 12, static_cast<uint64_t>(p.period));
  return out;
}

// Compresses in one deflate call; windowBits of 15 plus 16 asks zlib for a gzip header and
// trailer.
Result<std::string> Gzip(const std::string& data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Err("gzip: cannot start the compressor");
  }
  std::string out;
  // The buffer is sized from deflateBound with extra room for the gzip wrapper, so a single
  // Z_FINISH is expected to end the stream; any other result is reported as failure.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Err("gzip: compression failed");
  return out;
}

// --- CPU samples --------------------------------------------------------------------------------

namespace {

// Stacks are cut at 48 frames; 16384 slots at 100 Hz hold about 163 seconds of one fully busy CPU,
// after which further ticks are dropped.
constexpr int kMaxDepth = 48;
constexpr size_t kSlots = 1 << 14;
constexpr int kHz = 100;

struct Slot {
  int depth = 0;
  void* pcs[kMaxDepth];
};

// One recording at a time: StartCPUProfile claims it, StopCPUProfile (or a failed start) gives it
// back. The buffer and the start time belong to the recording's owner.
platform::sync::BlockingMutex cpuMu;
bool cpuClaimed GUARDED_BY(cpuMu) = false;
Slot* slots = nullptr;  // the one buffer, reused for every period
// Next free slot; it keeps counting past kSlots for dropped ticks, and the reader caps it.
std::atomic<size_t> nextSlot{0};
// The handler checks this, so ticks outside a recording write nothing.
std::atomic<bool> recording{false};
std::chrono::system_clock::time_point cpuStart;

bool ClaimCPU() {
  platform::sync::MutexLock l(cpuMu);
  if (cpuClaimed) return false;
  cpuClaimed = true;
  return true;
}

void ReleaseCPU() {
  platform::sync::MutexLock l(cpuMu);
  cpuClaimed = false;
}

// SIGPROF handler: each tick claims its own slot with an atomic increment, so concurrent signals
// never share one, and errno is restored for the interrupted code.
void OnProf(int) {
  if (!recording.load(std::memory_order_relaxed)) return;
  const int saved = errno;
  const size_t i = nextSlot.fetch_add(1, std::memory_order_relaxed);
  if (i < kSlots) {
    Slot& s = slots[i];
    s.depth = ::backtrace(s.pcs, kMaxDepth);
  }
  errno = saved;
}

Stack TrimmedStack(void* const* pcs, int depth, int skip) {
  Stack st;
  for (int i = skip; i < depth; i++) st.push_back(reinterpret_cast<uintptr_t>(pcs[i]));
  return st;
}

}  // namespace

Status StartCPUProfile() {
  if (!ClaimCPU()) return Err("cpu profiling already in use");
  // Allocated on first use and kept; each later recording reuses the same array.
  if (!slots) slots = new Slot[kSlots];
  void* warm[2];
  (void)::backtrace(warm, 2);  // loads the unwinder outside the signal handler
  // Reset before the handler is installed so the new recording starts at slot 0.
  nextSlot.store(0);
  struct sigaction sa {};
  sa.sa_handler = OnProf;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets system calls interrupted by a tick resume rather than fail with EINTR.
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGPROF, &sa, nullptr) != 0) {
    ReleaseCPU();
    return Err(ErrnoText(errno));
  }
  // Set before the timer starts so the first tick is already captured.
  recording.store(true);
  cpuStart = std::chrono::system_clock::now();
  itimerval tv{};
  // 10000 microseconds per tick at 100 Hz; it_value equals the interval, so the first tick comes
  // after one period of CPU time.
  tv.it_interval.tv_usec = 1000000 / kHz;
  tv.it_value = tv.it_interval;
  if (::setitimer(ITIMER_PROF, &tv, nullptr) != 0) {
    recording.store(false);
    ReleaseCPU();
    return Err(ErrnoText(errno));
  }
  return {};
}

// Each distinct trimmed stack becomes one sample of its count and count times 10 ms as CPU
// nanoseconds: 7 equal stacks give values 7 and 70000000.
PprofProfile StopCPUProfile() {
  itimerval off{};
  ::setitimer(ITIMER_PROF, &off, nullptr);
  recording.store(false);
  const auto end = std::chrono::system_clock::now();
  PprofProfile p;
  constexpr int64_t periodNs = 1000000000 / kHz;
  p.sampleTypes = {{"samples", "count"}, {"cpu", "nanoseconds"}};
  p.periodType = {"cpu", "nanoseconds"};
  p.period = periodNs;
  p.timeNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(cpuStart.time_since_epoch()).count();
  p.durationNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - cpuStart).count();
  const size_t n = std::min(nextSlot.load(), kSlots);
  // Keyed by the whole stack, the ordered map merges equal stacks and yields samples in a stable
  // order.
  std::map<Stack, int64_t> counts;
  for (size_t i = 0; i < n; i++) {
    // Frame 0 is the handler itself, 1 the signal trampoline.
    counts[TrimmedStack(slots[i].pcs, slots[i].depth, 2)]++;
  }
  for (auto& [stack, c] : counts) p.samples.push_back(ProfileSample{stack, {c, c * periodNs}, {}});
  // Released only after the slots are read, so a new start cannot reset them during the loop
  // above.
  ReleaseCPU();
  return p;
}

// --- thread stacks ------------------------------------------------------------------------------

namespace {

// One thread-stack listing at a time; the slot is written by the asked thread's signal handler on
// behalf of the lister, which holds the lock and waits on stackDone for it.
platform::sync::BlockingMutex stacksMu;
// Thread that should answer the stack signal; 0 when no request is open, so stray signals record
// nothing.
std::atomic<pid_t> stackTarget{0};
Slot stackSlot GUARDED_BY(stacksMu);
sem_t stackDone;

// Runs on the signalled thread and records its own backtrace into the shared slot, then wakes the
// lister; any thread that is not the current target ignores the signal.
void OnStackSignal(int) NO_THREAD_SAFETY_ANALYSIS {
  const int saved = errno;
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == stackTarget.load()) {
    stackSlot.depth = ::backtrace(stackSlot.pcs, kMaxDepth);
    ::sem_post(&stackDone);
  }
  errno = saved;
}

// The thread's name from comm, used as the sample's label; empty if the thread is gone.
std::string ThreadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

PprofProfile ThreadStacks() {
  platform::sync::MutexLock lk(stacksMu);
  // Set up once per process under the lock; if sigaction fails, other threads get empty stacks.
  static const bool installed = [] {
    ::sem_init(&stackDone, 0, 0);
    struct sigaction sa {};
    sa.sa_handler = OnStackSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGRTMIN + 5, &sa, nullptr) == 0;
  }();
  PprofProfile p;
  p.sampleTypes = {{"goroutine", "count"}};
  p.periodType = {"goroutine", "count"};
  p.period = 1;
  p.timeNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  std::vector<pid_t> tids;
  // Thread ids come from /proc/self/task, skipping "." and ".."; threads started later are not
  // listed.
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(d);
  }
  for (pid_t tid : tids) {
    Stack stack;
    if (tid == self) {
      void* pcs[kMaxDepth];
      // The lister unwinds itself directly, dropping only this function's own frame.
      stack = TrimmedStack(pcs, ::backtrace(pcs, kMaxDepth), 1);
    } else if (installed) {
      // Drains posts from a handler that answered after an earlier timeout, so the wait below
      // counts only this thread's answer.
      while (::sem_trywait(&stackDone) == 0) {
      }
      stackTarget.store(tid);
      // A thread that ended since the listing makes tgkill fail and is left out.
      if (::syscall(SYS_tgkill, ::getpid(), tid, SIGRTMIN + 5) != 0) continue;
      timespec until{};
      ::clock_gettime(CLOCK_REALTIME, &until);
      // Deadline 200 ms ahead on the realtime clock, carried into seconds: 0.9 s plus 0.2 s
      // becomes 1.1 s.
      until.tv_nsec += 200 * 1000 * 1000;
      if (until.tv_nsec >= 1000000000) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000;
      }
      int rc;
      // An interrupted wait retries with the same absolute deadline.
      while ((rc = ::sem_timedwait(&stackDone, &until)) != 0 && errno == EINTR) {
      }
      // Cleared so a late delivery to this thread no longer writes the slot.
      stackTarget.store(0);
      if (rc != 0) continue;  // the thread ended or keeps the signal blocked
      // Skipping 2 drops the handler frame and the signal trampoline, as for CPU samples.
      stack = TrimmedStack(stackSlot.pcs, stackSlot.depth, 2);
    }
    // Each listed thread adds one sample of count 1 labelled with its name; without the installed
    // handler, other threads appear with empty stacks.
    p.samples.push_back(ProfileSample{std::move(stack), {1}, {{"thread", ThreadName(tid)}}});
  }
  return p;
}

// Gives the kind's sample and period types with no samples: heap uses a 4096-byte period, block
// and mutex count contentions, and other kinds such as threadcreate count one per sample.
PprofProfile EmptyProfile(const std::string& kind) {
  PprofProfile p;
  p.timeNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (kind == "heap") {
    p.sampleTypes = {
        {"alloc_objects", "count"}, {"alloc_space", "bytes"}, {"inuse_objects", "count"}, {"inuse_space", "bytes"}};
    p.periodType = {"space", "bytes"};
    p.period = 4096;
  } else if (kind == "block" || kind == "mutex") {
    p.sampleTypes = {{"contentions", "count"}, {"delay", "nanoseconds"}};
    p.periodType = {"contentions", "count"};
    p.period = 1;
  } else {
    p.sampleTypes = {{kind, "count"}};
    p.periodType = {kind, "count"};
    p.period = 1;
  }
  return p;
}

}  // namespace zr::agents::prof
