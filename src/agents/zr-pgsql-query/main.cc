// zr-pgsql-query: the passive PostgreSQL query monitoring agent.
#include "agents/common/fatal.h"
#include "agents/proto/pgsql/state.h"
#include "agents/snifferagent/snifferagent.h"
#include "agents/snifferagent/stderr.h"
#include "agents/zr-pgsql-query/options.h"
#include "platform/task/task.h"

int main() {
  zr::agents::snifferagent::KeepOriginalStderr();
  zr::platform::task::RunMain(
      [] {
        zr::agents::zr_pgsql_query::configInit();
        zr::agents::snifferagent::RunSnifferAgent(
            false, zr::agents::proto::pgsql::NewConnectionHandlerFactory(zr::agents::snifferagent::QueryEvents()));
      },
      zr::agents::common::CatchPanic);
}
