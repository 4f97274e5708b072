#include "agents/dbagent/dbagent.h"

namespace zr::agents::dbagent {

void SampleMetrics(EventChan, StatsChan, TickChan, TickChan, TagBlocker, QueryTagChan, std::shared_ptr<EventPoster>,
                   LoopState*, platform::clock::Clock&) {}

}  // namespace zr::agents::dbagent
