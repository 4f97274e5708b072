#pragma once
// Event records for the decoders. A sent event is dropped by whichever consumer task lets go of
// it last; instead of freeing it there (a cross-thread free that contends with the decoder's
// allocations), the record goes back to a pool with its string capacity, so a busy connection
// allocates nothing per statement in the steady state.
#include "agents/proto/pgsql/event.h"
#include "agents/proto/pgsql/prepstmt.h"

namespace zr::agents::proto::pgsql {

// A cleared record from the pool (or a new one) carrying identity id and starting with start,
// owned by the returned pointer.
EventPtr makeEvent(IdentitySource& id, const EventStart& start = {});
inline EventPtr makeEvent(const IdentityPtr& id = nullptr, const EventStart& start = {}) {
  IdentitySource source(id);
  return makeEvent(source, start);
}

// A cleared statement record from its own pool (or a new one): a connection that parses its
// statement again for every execution allocates none in the steady state. A record goes back
// once its last holder (the connection's statements, an event that executes it) lets go.
std::shared_ptr<prepStmtInfo> makeStatement();

// Records the pool holds now, and drops them all (tests).
size_t eventPoolSize();
void drainEventPool();

}  // namespace zr::agents::proto::pgsql
