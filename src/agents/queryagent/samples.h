#pragma once
// The query agent's side of the link to the co-located metrics agent: server variables come in
// and go to the decoder, query samples go out. The link itself (dialling, reconnecting, one task
// per worker and connection) is ConnectAgents; these are its two workers and the task that sets
// it up.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "agents/common/common.h"
#include "agents/common/link.h"
#include "agents/queryagent/sampler.h"
#include "platform/chan/chan.h"

namespace zr::agents::queryagent {

using ServerVarChan = std::shared_ptr<platform::chan::Chan<common::MetricAgentData>>;
using QuitChan = std::shared_ptr<platform::chan::Chan<int>>;

// runDir/<agentName>_<hostID>/ipc, cleaned.
std::string MetricsSocketPath(const std::string& runDir, const std::string& agentName, uint64_t hostID);

// Reads MetricAgentData records from conn until decoding fails (the connection closing included)
// and hands every record whose Type is not 0 to serverVars (when given), waiting while it is
// full. It does not watch restart: the link closing the connection ends it. Always asks for a
// restart.
common::CommFuncExitcode collectServerVars(const common::Conn& conn, const platform::chan::Signal& restart,
                                           const ServerVarChan& serverVars);

// Writes every sample of samples onto conn (type definitions first on each connection). Asks for a
// restart when restart closes or a write fails (that sample is lost), and for the end of the link
// when samples is closed.
common::CommFuncExitcode forwardSamples(const common::Conn& conn, const platform::chan::Signal& restart,
                                        const SampleChan& samples);

// At most this long a stop given after samples was closed waits for a connected link to write
// what samples still holds.
inline constexpr auto kSamplesDrainWait = std::chrono::seconds(2);

// Runs the link to MetricsSocketPath(runDir, agentName, hostID) until stop is closed (also before
// the link began) or samples is closed, then sends 1 on quit, waiting for its receiver. samples
// may be absent: then only server variables are read. A stop after samples was closed first lets
// a connected link write what is queued (kSamplesDrainWait at most). opts are the link's seams
// (tests).
void ConnectToMetrics(const SampleChan& samples, const QuitChan& quit, const std::string& runDir, uint64_t hostID,
                      const ServerVarChan& serverVars, const platform::chan::Signal& stop, const std::string& agentName,
                      common::LinkOptions opts = {});

}  // namespace zr::agents::queryagent
