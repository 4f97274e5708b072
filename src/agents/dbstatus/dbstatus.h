#pragma once
// Liveness of the metric aggregator: it stamps a checkpoint after every sample it sends, and the
// packet-statistics loop asks whether one was stamped in the last 15 s.
#include "platform/clock/clock.h"

namespace zr::agents::dbstatus {

void SetCheckPoint(platform::clock::Clock& clock = platform::clock::Real());
// False before the first checkpoint and from 15 s after the last. A clock stepped back behind the
// checkpoint counts the distance, so a step back cannot keep a dead loop alive.
bool IsAlive(platform::clock::Clock& clock = platform::clock::Real());

}  // namespace zr::agents::dbstatus
