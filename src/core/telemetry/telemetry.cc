/*
 * Implements Points, a map from metric name to value and kind. Entries sit in a vector of Flat
 * records in first-set order, their names point into arena blocks the map owns, and an
 * open-addressed, power-of-two index of 64-bit slots finds them. Each slot holds the top 32 bits
 * of the name's hash and the entry's position plus one; 0 marks an empty slot. When a map is
 * destroyed or assigned over, its storage goes to a process-wide StorageCache, and the next map
 * that holds nothing takes storage back from it, reusing capacity. Sample pairs a Points with a
 * host and a timestamp and flattens it into Observations.
 */
#include "core/telemetry/telemetry.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>

#include "platform/sync/annotations.h"
#include "platform/sync/lock.h"

namespace zr::core::telemetry {

namespace {

// Name blocks double from kFirstBlock to kMaxBlock bytes; a longer name gets a block of its own.
constexpr size_t kFirstBlock = 512;
constexpr size_t kMaxBlock = 64 * 1024;
// Kept storage: at most this many maps' worth and this many bytes; beyond, storage is freed.
constexpr size_t kKeptMaps = 16;
// 32 MiB in all, counted by Storage::Bytes.
constexpr size_t kKeptBytes = size_t{32} << 20;

// The low bits choose the probe start and the high 32 bits become the slot's tag, so both halves
// of this hash matter.
uint64_t HashName(std::string_view name) { return std::hash<std::string_view>{}(name); }

// The storage of maps that went, for the next ones.
class StorageCache {
 public:
  // Storage for a map of about n points: the smallest kept one with room for n, else the largest;
  // none when nothing is kept.
  std::optional<Points::Storage> Take(size_t n) {
    platform::sync::MutexLock lock(mu_);
    if (kept_.empty()) return std::nullopt;
    size_t best = 0;
    // Fitting storage beats non-fitting. Among fitting storage the smallest capacity wins; among
    // non-fitting, the largest. Example: with capacities 8, 64 and 256, n 50 picks 64 and n 500
    // picks 256.
    for (size_t i = 1; i < kept_.size(); i++) {
      const size_t c = kept_[i].entries.capacity(), b = kept_[best].entries.capacity();
      const bool fits = c >= n, bestFits = b >= n;
      if (fits != bestFits ? fits : (fits ? c < b : c > b)) best = i;
    }
    Points::Storage s = std::move(kept_[best]);
    // Swap-and-pop removal: the order of kept storage does not matter.
    kept_[best] = std::move(kept_.back());
    kept_.pop_back();
    // Give only cleared entries, which keeps their capacity. Bytes therefore gives the same count
    // that was added when the storage was kept.
    bytes_ -= s.Bytes();
    return s;
  }
  // Keeps s (cleared) when within the bounds; else it is freed by the caller.
  bool Give(Points::Storage& s) {
    const size_t bytes = s.Bytes();
    platform::sync::MutexLock lock(mu_);
    // Past 16 kept storages, or past the byte bound, the storage is refused, and the caller's own
    // copy is freed.
    if (kept_.size() >= kKeptMaps || bytes_ + bytes > kKeptBytes) return false;
    s.entries.clear();
    kept_.push_back(std::move(s));
    bytes_ += bytes;
    return true;
  }

 private:
  platform::sync::BlockingMutex mu_;
  std::vector<Points::Storage> kept_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

// Never destroyed: maps may go during the process's exit.
StorageCache& Cache() {
  static auto* cache = new StorageCache;
  return *cache;
}

}  // namespace

static_assert(sizeof(void*) != 8 || sizeof(Points::Flat) == 24);

size_t Points::Storage::Bytes() const {
  // Counts capacities rather than sizes, so the figure reflects memory held even when the map is
  // empty.
  size_t n = entries.capacity() * sizeof(Flat) + index.capacity() * sizeof(uint64_t);
  for (const auto& b : blocks) n += b.second;
  return n;
}

Points::Points(const Points& other) {
  // The copy is rebuilt through Set, so every name is copied into this map's own blocks. A plain
  // copy of Flat would point into the other map's blocks.
  reserve(other.size());
  for (const Flat& p : other.flat()) Set(p.Name(), p.Value, p.Type);
}

Points& Points::operator=(const Points& other) {
  // Builds a temporary and move-assigns it, so the old storage goes through Release to the cache.
  if (this != &other) *this = Points(other);
  return *this;
}

Points::Points(Points&& other) noexcept
    : s_(std::move(other.s_)), block_(std::exchange(other.block_, 0)), blockUsed_(std::exchange(other.blockUsed_, 0)) {
  // Emptying other explicitly leaves its destructor nothing to give back; a moved-from vector's
  // state is not guaranteed.
  other.s_ = Storage{};
}

Points& Points::operator=(Points&& other) noexcept {
  if (this != &other) {
    // The old storage goes to the cache before other's storage replaces it.
    Release();
    s_ = std::move(other.s_);
    block_ = std::exchange(other.block_, 0);
    blockUsed_ = std::exchange(other.blockUsed_, 0);
    other.s_ = Storage{};
  }
  return *this;
}

Points::~Points() { Release(); }

void Points::Release() noexcept {
  if (s_.Holding()) {
    try {
      // Give can throw while growing its list. The storage is then simply freed with the map.
      if (!Cache().Give(s_)) s_ = Storage{};
    } catch (...) {  // no room to keep it: it is freed
    }
  }
  s_ = Storage{};
  block_ = 0;
  blockUsed_ = 0;
}

void Points::Adopt(size_t n) {
  if (s_.Holding()) return;
  auto kept = Cache().Take(n);
  if (!kept) return;
  s_ = std::move(*kept);
  // The kept index still holds the old map's slots, so it is zeroed. Entries were cleared in Give,
  // and the kept name blocks are refilled from block 0, because block_ and blockUsed_ are 0.
  std::fill(s_.index.begin(), s_.index.end(), 0);
}

size_t Points::Slot(std::string_view name, uint64_t hash) const {
  // Needs a non-empty, power-of-two index: Set and SetAll grow the index first, and find checks
  // for an empty one.
  const size_t mask = s_.index.size() - 1;
  const uint64_t tag = hash >> 32;
  // The load stays at most half, so an empty slot always ends the probe.
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t slot = s_.index[i];
    if (slot == 0) return i;
    // The tag is compared before the name, which avoids most string comparisons; position is the
    // low half minus one.
    if (slot >> 32 == tag && s_.entries[(slot & 0xFFFFFFFF) - 1].Name() == name) return i;
  }
}

void Points::Rehash(size_t slots) {
  s_.index.assign(slots, 0);
  const size_t mask = slots - 1;
  for (size_t e = 0; e < s_.entries.size(); e++) {
    const uint64_t hash = HashName(s_.entries[e].Name());
    size_t i = hash & mask;
    while (s_.index[i] != 0) i = (i + 1) & mask;
    // Adding one to the position keeps 0 free to mean an empty slot.
    s_.index[i] = (hash >> 32 << 32) | (e + 1);
  }
}

void Points::reserve(size_t n) {
  Adopt(n);
  s_.entries.reserve(n);
  // Example: n 20 needs 40 slots, so 16 doubles to 32 and then to 64.
  size_t slots = 16;
  while (slots < 2 * n) slots *= 2;  // at most half full
  // The index only grows; it never shrinks.
  if (slots > s_.index.size()) Rehash(slots);
}

std::string_view Points::CopyName(std::string_view name) {
  // The next block with room, kept ones first.
  while (block_ < s_.blocks.size() && s_.blocks[block_].second - blockUsed_ < name.size()) {
    block_++;
    blockUsed_ = 0;
  }
  if (block_ == s_.blocks.size()) {
    // New blocks are 512 bytes shifted left by the number of blocks, with the shift capped at 7
    // and the size capped at kMaxBlock. Examples: 512 for the first, 4096 for the fourth, 65536
    // from the eighth on. A longer name gets a block of its own size.
    const size_t len = std::max(name.size(), std::min(kMaxBlock, kFirstBlock << std::min<size_t>(s_.blocks.size(), 7)));
    s_.blocks.emplace_back(std::make_unique_for_overwrite<char[]>(len), len);
    blockUsed_ = 0;
  }
  char* at = s_.blocks[block_].first.get() + blockUsed_;
  // An empty name copies nothing, so memcpy is never handed an empty view's pointer.
  if (!name.empty()) std::memcpy(at, name.data(), name.size());
  blockUsed_ += name.size();
  return {at, name.size()};
}

void Points::Set(std::string_view name, double value, uint8_t kind) {
  if (!s_.Holding()) Adopt(0);
  // Counts the new entry even when the name already exists, keeping the index at most half full.
  // Example: 16 slots with 8 entries need 18, so the index grows to 32.
  if (2 * (s_.entries.size() + 1) > s_.index.size()) Rehash(s_.index.size() < 16 ? 16 : 2 * s_.index.size());
  Place(name, HashName(name), value, kind);
}

void Points::SetAll(std::span<const Pending> points) {
  if (points.empty()) return;
  if (!s_.Holding()) Adopt(0);
  // Runs short enough that their slots stay in the cache between the prefetch and the store.
  constexpr size_t kRun = 32;
  // A stack array, so SetAll allocates nothing for hashes.
  uint64_t hashes[kRun];
  for (size_t from = 0; from < points.size(); from += kRun) {
    const size_t n = std::min(kRun, points.size() - from);
    // The index doubles as for Set, but before the run: every point of the run then goes to the
    // slot that was prefetched for it.
    size_t slots = s_.index.size();
    while (2 * (s_.entries.size() + n) > slots) slots = slots < 16 ? 16 : 2 * slots;
    // The index is grown once for the whole run, so it stays the same size while the run is placed
    // and the prefetched slot is where each probe starts.
    if (slots != s_.index.size()) Rehash(slots);
    const size_t mask = s_.index.size() - 1;
    for (size_t k = 0; k < n; k++) {
      hashes[k] = HashName(points[from + k].name);
      // The second argument asks for a prefetch for writing.
      __builtin_prefetch(&s_.index[hashes[k] & mask], 1);
    }
    for (size_t k = 0; k < n; k++) {
      const Pending& p = points[from + k];
      Place(p.name, hashes[k], p.value, p.kind);
    }
  }
}

void Points::Place(std::string_view name, uint64_t hash, double value, uint8_t kind) {
  const size_t i = Slot(name, hash);
  // An existing name keeps its position and stored name; only the value and kind change.
  if (s_.index[i] != 0) {
    Flat& p = s_.entries[(s_.index[i] & 0xFFFFFFFF) - 1];
    p.Value = value;
    p.Type = kind;
    return;
  }
  // Name lengths are stored in 32 bits, and positions plus one must fit in the slot's low 32 bits.
  if (name.size() > 0xFFFFFFFF || s_.entries.size() >= 0xFFFFFFFF)
    throw std::length_error("telemetry::Points: too large");
  const std::string_view copy = CopyName(name);
  s_.entries.push_back(
      Flat{.name = copy.data(), .nameLen = static_cast<uint32_t>(copy.size()), .Type = kind, .Value = value});
  // After push_back, the size is the new entry's position plus one.
  s_.index[i] = (hash >> 32 << 32) | s_.entries.size();
}

Points::const_iterator Points::find(std::string_view name) const {
  if (s_.index.empty()) return end();
  const uint64_t slot = s_.index[Slot(name, HashName(name))];
  return slot == 0 ? end() : begin() + static_cast<std::ptrdiff_t>((slot & 0xFFFFFFFF) - 1);
}

Specimen Points::at(std::string_view name) const {
  const auto it = find(name);
  // The exception text names the missing point.
  if (it == end()) throw std::out_of_range("telemetry::Points::at: no point named " + std::string(name));
  return (*it).second;
}

void Sample::Add(std::string_view name, double value, uint8_t kind) { Points.Set(name, value, kind); }

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  GetObservations(out);
  return out;
}

void Sample::GetObservations(std::vector<Observation>& out) const {
  // Clearing keeps out's capacity, so a caller reusing one vector avoids reallocating.
  out.clear();
  out.reserve(Points.size());
  for (const Points::Flat& p : Points.flat()) {
    out.push_back(
        Observation{.Host = Host, .Name = p.Name(), .Value = p.Value, .Type = p.Type, .Timestamp = Timestamp});
  }
}

Sample NewSample(uint64_t host, ts::Ts timestamp) { return Sample{.Host = host, .Timestamp = timestamp, .Points = {}}; }

// Keeps a-z, 0-9 and '?', and lowercases A-Z. Any other byte becomes '_', but never at the start
// and never twice in a row. Example: "GET /Api-V2" gives "get_api_v2".
std::string ScrubMetricNameComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c + ('a' - 'A'));
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  return out;
}

// Each run of digits becomes one '?'; everything else is kept. Example: "id=12345/x7" gives
// "id=?/x?".
std::string DigestNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inRun = false;
  for (const char c : text) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit) {
      out += c;
    } else if (!inRun) {
      out += '?';
    }
    inRun = digit;
  }
  return out;
}

}  // namespace zr::core::telemetry
