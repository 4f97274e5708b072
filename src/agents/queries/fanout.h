#pragma once
// Splits one channel of query events into several bounded outputs: the first ones are written
// with back-pressure, the others without waiting, so a slow consumer there loses events instead
// of stalling capture.
#include <cstdint>
#include <memory>
#include <vector>

#include "agents/proto/query/query.h"
#include "platform/chan/chan.h"

namespace zr::agents::queries {

using EventChan = std::shared_ptr<platform::chan::Chan<proto::query::QueryEventPtr>>;

// Makes blocking + nonblocking outputs of size slots each and starts the copying task, which
// hands every event of input to each output in order (blocking ones first, waiting while full;
// a full non-blocking one loses that event) and closes every output once input is closed and
// drained. Returns at once. The outputs are for reading only.
std::vector<EventChan> FanOut(EventChan input, int64_t size, int64_t blocking, int64_t nonblocking);

// Events lost on full non-blocking outputs since start.
uint64_t FanOutDropped();

}  // namespace zr::agents::queries
