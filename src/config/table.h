#pragma once
// An agent's options as one table: each row names the variable an option writes and holds its
// name, default, help, marks (hidden, sensitive), the range a value must fall in and the clamp
// that replaces a value outside its span. The option set, the usage text and the help JSON, the
// range checks and the masking are all made from the rows, so adding an option is adding a row.
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/config.h"
#include "platform/flag/flag.h"
#include "platform/gofmt/gofmt.h"

namespace zr::config {

// One row with its type erased; made by Row below.
struct Option {
  std::string name;
  bool hidden = false;
  bool sensitive = false;
  // Sets the row's default, where it gives one.
  std::function<void()> reset;
  // Registers the option on an option set (absent for a variable the caller left out).
  std::function<void(Config&)> add;
  // The range check run once every source is applied: the refusal text, or none.
  std::function<std::optional<std::string>()> check;
  // Puts a value outside the clamp's span back to the clamp's value.
  std::function<void()> clamp;
};

// Registers the rows in order: their hidden and sensitive marks, then each option (a default
// given in the row is set first; otherwise the variable's current value is the default).
void Register(Config& cfg, std::span<const Option> rows);
// Sets every row's default.
void Reset(std::span<const Option> rows);
// The first row whose value is outside its range, as "<name>=<value> is outside <range>".
std::optional<std::string> CheckRanges(std::span<const Option> rows);
// Applies the rows' clamps.
void ApplyClamps(std::span<const Option> rows);

namespace detail {

// A value that refuses, at parse time, a text whose value lies outside lo..hi (and, for floating
// point, one that is not finite); the variable keeps its value.
template <class T>
class BoundedValue final : public platform::flag::Value {
 public:
  BoundedValue(T* p, T lo, T hi) : p_(p), lo_(lo), hi_(hi), parse_(&scratch_) {}
  Status Set(std::string_view text) override {
    scratch_ = *p_;
    if (auto st = parse_.Set(text); !st) return st;
    bool ok = scratch_ >= lo_ && scratch_ <= hi_;
    if constexpr (std::is_floating_point_v<T>) ok = ok && std::isfinite(scratch_);
    if (!ok) {
      if (lo_ == std::numeric_limits<T>::lowest()) {
        return Err(platform::gofmt::Sprintf("out of range: at most %v", hi_));
      }
      return Err(platform::gofmt::Sprintf("out of range: from %v to %v", lo_, hi_));
    }
    *p_ = scratch_;
    return {};
  }
  std::string String() const override { return platform::flag::BasicValue<T>(p_).String(); }
  const void* Target() const override { return p_; }

 private:
  T* p_;
  T lo_, hi_;
  T scratch_{};
  platform::flag::BasicValue<T> parse_;
};

}  // namespace detail

// A typed row under construction: Row(&variable, "name", "help").Default(v).Hidden() ... A null
// variable gives a row that registers nothing (an option of a package the caller left out).
// It converts to Option where the table is written.
template <class T>
class Row {
 public:
  Row(T* variable, std::string_view name, std::string help) : p_(variable), help_(std::move(help)) {
    o_.name = std::string(name);
  }

  // The value the variable gets at registration; without it the current value is the default.
  Row&& Default(T value) && {
    default_ = std::move(value);
    return std::move(*this);
  }
  Row&& Hidden() && {
    o_.hidden = true;
    return std::move(*this);
  }
  // The current value is never shown in the clear (usage text, help JSON, reported configuration).
  Row&& Sensitive() && {
    o_.sensitive = true;
    return std::move(*this);
  }
  // After every source: the value must lie in lo..hi.
  Row&& Range(T lo, T hi) && {
    range_ = {lo, hi};
    return std::move(*this);
  }
  // After every source: the value must be lo or above (a floating-point NaN is outside too).
  Row&& AtLeast(T lo) && {
    at_least_ = lo;
    return std::move(*this);
  }
  // At parse time: a value above hi (or, with a lo, below lo) is refused as the option's error.
  Row&& Refuse(T hi) && { return std::move(*this).Refuse(std::numeric_limits<T>::lowest(), hi); }
  Row&& Refuse(T lo, T hi) && {
    refuse_ = {lo, hi};
    return std::move(*this);
  }
  // Where the configuration step clamps: a value outside lo..hi becomes to.
  Row&& Clamp(T lo, T hi, T to) && {
    clamp_ = {lo, hi, to};
    return std::move(*this);
  }

  operator Option() && {  // NOLINT: the table is written as a list of rows
    if (!p_) return std::move(o_);
    T* p = p_;
    std::string name = o_.name;
    if (default_) o_.reset = [p, def = std::move(*default_)] { *p = def; };
    o_.add = [p, name, help = std::move(help_), refuse = refuse_](Config& cfg) {
      (void)refuse;  // read only for arithmetic types
      if constexpr (std::is_base_of_v<platform::flag::Value, T>) {
        cfg.Flags().Var(*p, name, help);
      } else {
        if constexpr (std::is_arithmetic_v<T>) {
          if (refuse) {
            // The value lives as long as the variable it writes: for the process.
            static std::vector<std::unique_ptr<detail::BoundedValue<T>>> owned;
            owned.push_back(std::make_unique<detail::BoundedValue<T>>(p, refuse->first, refuse->second));
            cfg.Flags().Var(*owned.back(), name, help);
            return;
          }
        }
        cfg.Add(p, name, help);
      }
    };
    if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, platform::flag::Duration>) {
      if (range_) {
        o_.check = [p, name, r = *range_]() -> std::optional<std::string> {
          if (*p >= r.first && *p <= r.second) return std::nullopt;
          return platform::gofmt::Sprintf("%s=%v is outside %v..%v", name, *p, r.first, r.second);
        };
      } else if (at_least_) {
        o_.check = [p, name, lo = *at_least_]() -> std::optional<std::string> {
          if (*p >= lo) return std::nullopt;
          return platform::gofmt::Sprintf("%s=%v is outside %v and above", name, *p, lo);
        };
      }
      if (clamp_) {
        o_.clamp = [p, c = *clamp_] {
          if (*p < c.lo || *p > c.hi) *p = c.to;
        };
      }
    }
    return std::move(o_);
  }

 private:
  struct ClampSpan {
    T lo, hi, to;
  };
  T* p_;
  std::string help_;
  Option o_;
  std::optional<T> default_;
  std::optional<std::pair<T, T>> range_;
  std::optional<T> at_least_;
  std::optional<std::pair<T, T>> refuse_;
  std::optional<ClampSpan> clamp_;
};

}  // namespace zr::config
