#pragma once
// The MongoDB digest level: three steps of (sort, strip) settings, (2, 2), (3, 2) and (3, 3). No
// MongoDB decoder is linked into this agent.
#include <cstdint>

#include "platform/sync/annotations.h"
#include "platform/sync/mutex.h"

namespace zr::agents::proto::mongo::digestlevel {

using SortType = uint8_t;
using StripType = uint8_t;

class Levels {
 public:
  // One step up; false at the top step.
  bool Increase();
  void Reset();
  // Stores the settings; the step becomes the first whose settings are at least these (3: none).
  void SetLevels(SortType sort, StripType strip);
  int Step();
  SortType Sort();
  StripType Strip();

 private:
  void SetLevelsLocked(SortType sort, StripType strip) REQUIRES(mu_);

  platform::sync::Mutex mu_;
  int step_ GUARDED_BY(mu_) = 0;
  SortType sort_ GUARDED_BY(mu_) = 2;
  StripType strip_ GUARDED_BY(mu_) = 2;
};

// The process's level, at step 0 until raised.
Levels& Level();

}  // namespace zr::agents::proto::mongo::digestlevel
