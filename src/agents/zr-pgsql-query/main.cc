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
        namespace pgsql = zr::agents::proto::pgsql;
        const pgsql::DecoderSettings settings = zr::agents::zr_pgsql_query::configInit();
        // One runtime for the decoders and for what changes it while the agent runs.
        auto runtime = std::make_shared<pgsql::DecoderRuntime>(settings.slowQueryTime, settings.digest->tagLists);
        zr::agents::snifferagent::RunSnifferAgent(
            false,
            pgsql::NewConnectionHandlerFactory(zr::agents::snifferagent::QueryEvents(),
                                               pgsql::NewDecoder(settings, runtime)),
            runtime);
      },
      zr::agents::common::CatchPanic);
}
