/*
 * Holds the process's digest settings, and the table step they reach, behind one mutex. Every
 * public call locks it, and the setters share SetLevelsLocked, which stores the pair and
 * recomputes the step.
 */
#include "agents/proto/mongo/digestlevel/digestlevel.h"

#include <array>
#include <utility>

#include "platform/sync/lock.h"

namespace zr::agents::proto::mongo::digestlevel {
namespace {

constexpr std::array<std::pair<SortType, StripType>, 3> kSteps = {{{2, 2}, {3, 2}, {3, 3}}};

}  // namespace

void Levels::SetLevelsLocked(SortType sort, StripType strip) {
  sort_ = sort;
  strip_ = strip;
  step_ = static_cast<int>(kSteps.size());
  for (std::size_t i = 0; i < kSteps.size(); i++) {
    // The table never falls in either field, so the first match is the lowest step covering both.
    // For example, (3, 1) fails (2, 2), matches (3, 2) and gives step 1, while (4, 0) matches none
    // and leaves step 3.
    if (kSteps[i].first >= sort && kSteps[i].second >= strip) {
      step_ = static_cast<int>(i);
      break;
    }
  }
}

bool Levels::Increase() {
  platform::sync::MutexLock l(mu_);
  if (step_ + 1 >= static_cast<int>(kSteps.size())) return false;
  const auto [sort, strip] = kSteps[static_cast<std::size_t>(step_ + 1)];
  SetLevelsLocked(sort, strip);
  return true;
}

void Levels::Reset() {
  platform::sync::MutexLock l(mu_);
  SetLevelsLocked(kSteps[0].first, kSteps[0].second);
}

void Levels::SetLevels(SortType sort, StripType strip) {
  platform::sync::MutexLock l(mu_);
  SetLevelsLocked(sort, strip);
}

int Levels::Step() {
  platform::sync::MutexLock l(mu_);
  return step_;
}

SortType Levels::Sort() {
  platform::sync::MutexLock l(mu_);
  return sort_;
}

StripType Levels::Strip() {
  platform::sync::MutexLock l(mu_);
  return strip_;
}

Levels& Level() {
  static Levels level;
  return level;
}

}  // namespace zr::agents::proto::mongo::digestlevel
