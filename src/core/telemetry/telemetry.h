#pragma once
// Samples: one interval's metric points of one host, as producers hand them to the aggregator
// sender, their flat form for the record encoders, and text functions for metric names built from
// outside data (device names, database names, client addresses).
#include <compare>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ts/ts.h"

namespace zr::core::telemetry {

// Point kinds: the letter travels as the kind byte.
inline constexpr uint8_t SpecimenCounter = 'c';     // amount of the interval just ended
inline constexpr uint8_t SpecimenCumulative = 'd';  // running total never reset
inline constexpr uint8_t SpecimenGauge = 'g';       // current level
inline constexpr uint8_t SpecimenTimer = 't';       // a duration

// A metric name longer than this cannot travel in a binary record (its length is one byte).
inline constexpr size_t kMaxMetricNameLen = 255;

// One point. Name views the owning sample's copy of the name.
struct Specimen {
  std::string_view Name;
  double Value = 0;
  uint8_t Type = 0;
};

// One point flattened with its sample's header. Name views the sample's own key: valid while the
// sample's points are left untouched.
struct Observation {
  uint64_t Host = 0;
  std::string_view Name;
  double Value = 0;
  uint8_t Type = 0;
  ts::Ts Timestamp;
  double Rate = 0;  // never set, never read
};

// The point map of a sample, keyed by name: a flat list in insertion order with an open-addressing
// index, the names copied into a few large blocks. A sample of many points thus costs a handful of
// allocations, and the sender walks it in one pass over contiguous memory. When a map goes, its
// storage is kept (cleared, within a process-wide bound) for the next map: producers build a sample
// each second and the sender drops it a moment later, so the same pages serve every second instead
// of going back to the system and being faulted in again.
// Iteration gives (name, point) pairs by value; names stay valid while the map lives (moves
// included).
class Points {
 public:
  // One stored point: 24 bytes, so that the sender reads little more than the bytes it sends.
  struct Flat {
    const char* name = nullptr;
    uint32_t nameLen = 0;
    uint8_t Type = 0;
    double Value = 0;
    std::string_view Name() const { return {name, nameLen}; }
  };
  using value_type = std::pair<std::string_view, Specimen>;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Points::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    struct pointer {
      value_type v;
      const value_type* operator->() const { return &v; }
    };

    const_iterator() = default;
    explicit const_iterator(const Flat* p) : p_(p) {}
    value_type operator*() const {
      return {p_->Name(), Specimen{.Name = p_->Name(), .Value = p_->Value, .Type = p_->Type}};
    }
    pointer operator->() const { return pointer{**this}; }
    value_type operator[](difference_type n) const { return *(*this + n); }
    const_iterator& operator++() {
      ++p_;
      return *this;
    }
    const_iterator operator++(int) {
      auto t = *this;
      ++p_;
      return t;
    }
    const_iterator& operator--() {
      --p_;
      return *this;
    }
    const_iterator operator--(int) {
      auto t = *this;
      --p_;
      return t;
    }
    const_iterator& operator+=(difference_type n) {
      p_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      p_ -= n;
      return *this;
    }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const_iterator a, const_iterator b) { return a.p_ - b.p_; }
    friend bool operator==(const_iterator a, const_iterator b) { return a.p_ == b.p_; }
    friend auto operator<=>(const_iterator a, const_iterator b) { return a.p_ <=> b.p_; }

   private:
    const Flat* p_ = nullptr;
  };
  using iterator = const_iterator;

  Points() = default;
  Points(const Points& other);
  Points& operator=(const Points& other);
  Points(Points&& other) noexcept;
  Points& operator=(Points&& other) noexcept;
  ~Points();

  // Stores the point under name (a copy of name), replacing an earlier one of that name.
  void Set(std::string_view name, double value, uint8_t kind);
  // A point for SetAll.
  struct Pending {
    std::string_view name;
    double value = 0;
    uint8_t kind = 0;
  };
  // Set of each point in order. For many points this is faster than one Set at a time: the index
  // reads of a run of points overlap instead of each waiting on the memory.
  void SetAll(std::span<const Pending> points);
  const_iterator find(std::string_view name) const;
  // Throws std::out_of_range when name has no point.
  Specimen at(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != end(); }
  size_t size() const { return s_.entries.size(); }
  bool empty() const { return s_.entries.empty(); }
  // Room for n points without growing the list or the index.
  void reserve(size_t n);
  const_iterator begin() const { return const_iterator(s_.entries.data()); }
  const_iterator end() const { return const_iterator(s_.entries.data() + s_.entries.size()); }
  // The stored points in iteration order, for the encoders.
  std::span<const Flat> flat() const { return s_.entries; }

  // The storage of one map; empty in a fresh or moved-from map.
  struct Storage {
    std::vector<Flat> entries;
    // Per slot: entry index + 1 (0: empty) in the low 32 bits, hash bits in the high 32.
    std::vector<uint64_t> index;
    // Name blocks and their lengths; names fill them in order.
    std::vector<std::pair<std::unique_ptr<char[]>, size_t>> blocks;
    size_t Bytes() const;
    bool Holding() const { return entries.capacity() != 0 || !index.empty() || !blocks.empty(); }
  };

 private:
  // The slot of name in the index: its entry's or the empty one where it would go.
  size_t Slot(std::string_view name, uint64_t hash) const;
  // Set with name's hash known and room in the index for one more point.
  void Place(std::string_view name, uint64_t hash, double value, uint8_t kind);
  void Rehash(size_t slots);
  std::string_view CopyName(std::string_view name);
  // Takes kept storage for a map expecting about n points, when this one holds none.
  void Adopt(size_t n);
  // Gives the storage up for the next map; leaves this one empty.
  void Release() noexcept;

  Storage s_;
  size_t block_ = 0;      // the block names are copied into
  size_t blockUsed_ = 0;  // its bytes taken
};

// One interval's points of one host. It is moved to the sample channel; from then on it belongs to
// the sender, which adds its own self-count point.
struct Sample {
  uint64_t Host = 0;
  ts::Ts Timestamp;
  telemetry::Points Points;  // key == point's Name

  // Stores the point under name, replacing an earlier point of that name.
  void Add(std::string_view name, double value, uint8_t kind);
  size_t GetNumMetrics() const { return Points.size(); }
  // One observation per point, in the map's order (unspecified).
  std::vector<Observation> GetObservations() const;
  // The same into out (cleared first), reusing its storage.
  void GetObservations(std::vector<Observation>& out) const;
};

Sample NewSample(uint64_t host, ts::Ts timestamp);

// One name component made safe for a dotted metric name, byte by byte: a-z, 0-9 and '?' are kept,
// A-Z lower-cased, and every run of other bytes becomes one '_' (none at the start).
std::string ScrubMetricNameComponent(std::string_view text);

// Every run of decimal digits replaced by one '?'.
std::string DigestNumbers(std::string_view text);

}  // namespace zr::core::telemetry
