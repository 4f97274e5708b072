#pragma once
// The sample filter chain: each filter sees a query event and the result so far and returns a new
// result, a small bit set saying whether a full-text sample is taken, whether it is important and
// why a sample was refused. Chains and filters belong to the sampler's task; nothing is locked.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agents/proto/query/query.h"
#include "platform/clock/clock.h"

namespace zr::agents::queryagent::filter {

// The read-only view filters get: every query event is one. Filters read only Action, Duration,
// Error, IsCursorOp, QueryID, Tags, Text, TextIsEmpty, User and Warnings.
using Event = proto::query::QueryEvent;
using Time = platform::clock::Time;

inline constexpr uint8_t PASSTHROUGH = 0x00;
inline constexpr uint8_t DROP = 0x01;
inline constexpr uint8_t SAMPLE = 0x02;
inline constexpr uint8_t IMPORTANT = 0x04;
inline constexpr uint8_t AUDIT = 0x08;  // meaningful only with IMPORTANT
inline constexpr uint8_t RATELIMITED = 0x10;
inline constexpr uint8_t UNIMPORTANT = 0x20;  // meaningful only while IMPORTANT is clear

class Result {
 public:
  constexpr Result(uint8_t bits = PASSTHROUGH) : bits_(bits) {}  // NOLINT(google-explicit-constructor)
  constexpr uint8_t Bits() const { return bits_; }
  constexpr bool Drop() const { return bits_ & DROP; }
  constexpr bool Sample() const { return bits_ & SAMPLE; }
  constexpr bool Important() const { return bits_ & IMPORTANT; }
  constexpr bool Audit() const { return (bits_ & (AUDIT | IMPORTANT)) == (AUDIT | IMPORTANT); }
  constexpr bool RateLimited() const { return bits_ & RATELIMITED; }
  constexpr bool Unimportant() const { return (bits_ & (UNIMPORTANT | IMPORTANT)) == UNIMPORTANT; }
  constexpr Result With(uint8_t bits) const { return Result(bits_ | bits); }
  constexpr Result Without(uint8_t bits) const { return Result(bits_ & ~bits); }
  // "[PASSTHROUGH]" or the set names: "[SAMPLE|IMPORTANT|AUDIT]". For diagnostics.
  std::string String() const;
  constexpr bool operator==(const Result&) const = default;

 private:
  uint8_t bits_;
};

class Filter {
 public:
  virtual ~Filter() = default;
  // now: the wall-clock time of the check; result: the result so far.
  virtual Result Check(Time now, const Event& event, Result result) = 0;
};

using FilterPtr = std::shared_ptr<Filter>;

// What constructors return for a filter that is switched off; chains leave it out.
class DummyFilter final : public Filter {
 public:
  Result Check(Time, const Event&, Result result) override { return result; }
};

class FilterChain {
 public:
  // Runs the filters in order from PASSTHROUGH; stops after the first result with DROP.
  Result Check(Time now, const Event& event) const;
  std::size_t Len() const { return filters_.size(); }

 private:
  friend FilterChain NewFilterChain(std::vector<FilterPtr> filters);
  std::vector<FilterPtr> filters_;
};

// The filters in the given order, without the absent ones and the DummyFilters.
FilterChain NewFilterChain(std::vector<FilterPtr> filters);

// The check second and check minute of a time, as unsigned 32-bit Unix numbers.
inline uint32_t CheckSecond(Time now) {
  return static_cast<uint32_t>(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
}
inline uint32_t CheckMinute(Time now) {
  return static_cast<uint32_t>(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count() / 60);
}

}  // namespace zr::agents::queryagent::filter
