/*
 * Connects the query agent to the metrics agent's socket and runs two workers on each connection.
 * One reads server-variable records and passes them on. The other writes query samples.
 * ConnectToMetrics hands both workers to ConnectAgents and then waits for a stop or for the link
 * to end. A shared counter shows whether a sample writer is running, so a shutdown can wait
 * briefly for queued samples to drain. Both workers report through check-in and ask for a restart
 * when a read or write fails.
 */
#include "agents/queryagent/samples.h"

#include <atomic>

#include "agents/checkin/checkin.h"
#include "log/log.h"
#include "platform/gofmt/gofmt.h"

namespace zr::agents::queryagent {

namespace chan = platform::chan;

std::string MetricsSocketPath(const std::string& runDir, const std::string& agentName, uint64_t hostID) {
  // With a uint64_t, %d prints the full unsigned value, so hostID 42 and name m give
  // runDir/m_42/ipc, and CleanPath collapses doubled slashes and . or .. parts.
  return common::CleanPath(runDir + "/" + platform::gofmt::Sprintf("%s_%d", agentName, hostID) + "/ipc");
}

common::CommFuncExitcode collectServerVars(const common::Conn& conn, const chan::Signal& /*restart*/,
                                           const ServerVarChan& serverVars) {
  // Warn at the start marks the worker as begun but not yet productive, so a worker stopped before
  // its first record or sample shows as exited from a warning.
  auto state = checkin::StartWithTimeout("collectServerVars", checkin::Duration(0));
  checkin::ExitGuard exit(state);
  state->Warn("");
  common::MetricAgentDataReader reader(conn);
  for (;;) {
    common::MetricAgentData d;
    Status st = reader.Read(d);
    if (!st) {
      state->Error("");
      log::Warnln("error reading server vars:", st.error().Text());
      // Any read failure ends this worker with a restart, including the peer or the link closing
      // the connection.
      return common::CommFuncRestart;
    }
    // Records of Type 0 are dropped; when there is no serverVars channel, records are still read
    // and discarded.
    if (d.Type != 0 && serverVars) serverVars->Send(d);
    // Ok is reported after every record, skipped ones included.
    state->Ok();
  }
}

common::CommFuncExitcode forwardSamples(const common::Conn& conn, const chan::Signal& restart,
                                        const SampleChan& samples) {
  auto state = checkin::StartWithTimeout("forwardSamples", checkin::Duration(0));
  checkin::ExitGuard exit(state);
  state->Warn("");
  common::QuerySampleWriter writer(conn);
  bool restarted = false, closed = false;
  SamplePtr got;
  // The Select is built once and reused; its callbacks only set flags or stash the sample, and the
  // loop acts on them after each Wait.
  chan::Select sel;
  sel.Recv(restart, [&] { restarted = true; });
  sel.Recv(samples, [&](std::optional<SamplePtr> s) {
    if (s)
      got = std::move(*s);
    else
      closed = true;
  });
  for (;;) {
    sel.Wait();
    // Neither flag is ever reset, so once set the function returns, and restart takes precedence
    // over close.
    if (restarted) return common::CommFuncRestart;
    if (closed) return common::CommFuncExit;
    SamplePtr s = std::move(got);
    got.reset();
    // A null SamplePtr received from the channel writes nothing.
    if (!s) continue;
    if (Status st = writer.Write(*s); !st) {
      state->Error("");
      log::Warnln("error encoding sample:", st.error().Text());
      // The sample that failed to write is not retried on the next connection.
      return common::CommFuncRestart;
    }
    state->Ok();
  }
}

void ConnectToMetrics(const SampleChan& samples, const QuitChan& quit, const std::string& runDir, uint64_t hostID,
                      const ServerVarChan& serverVars, const chan::Signal& stop, const std::string& agentName,
                      common::LinkOptions opts) {
  std::vector<common::CommFunc> funcs;
  funcs.push_back(
      [serverVars](common::Conn c, chan::Signal restart) { return collectServerVars(c, restart, serverVars); });
  // How many sample writers run on a connection right now.
  auto forwarding = std::make_shared<std::atomic<int>>(0);
  if (samples) {
    funcs.push_back([samples, forwarding](common::Conn c, chan::Signal restart) {
      // The count is raised before writing and lowered by Leave's destructor on any return or
      // exception, so it is above zero only while forwardSamples runs.
      forwarding->fetch_add(1, std::memory_order_acq_rel);
      struct Leave {
        std::atomic<int>& n;
        ~Leave() { n.fetch_sub(1, std::memory_order_acq_rel); }
      } leave{*forwarding};
      return forwardSamples(c, restart, samples);
    });
  }
  // The clock is read before opts is moved into ConnectAgents.
  platform::clock::Clock& clock = opts.Clock ? *opts.Clock : platform::clock::Real();
  common::LinkChannels link = common::ConnectAgents(MetricsSocketPath(runDir, agentName, hostID), "connectToMetrics",
                                                    true, nullptr, std::move(funcs), std::move(opts));
  bool done = false;
  {
    chan::Select sel;
    sel.Recv(stop, [] {});
    sel.Recv(link.ExitCompleted, [&] { done = true; });
    // This wakes on stop, or when the link ends by itself because a closed samples channel made
    // the writer return CommFuncExit.
    sel.Wait();
  }
  // The driver closes samples before it stops the link: a connected writer first writes what is
  // still queued and ends the link itself. The wait is bounded, so a peer that stopped reading
  // cannot hold up the shutdown.
  if (!done && samples && samples->IsClosed() && forwarding->load(std::memory_order_acquire) > 0) {
    // For example, if stop arrives with samples closed and a writer connected, this waits up to 2
    // s for ExitCompleted before falling through to ExitRequest.
    chan::Select sel(clock);
    sel.Recv(link.ExitCompleted, [&] { done = true; });
    sel.Until(clock.Now() + kSamplesDrainWait, [] {});
    sel.Wait();
  }
  if (!done) {
    link.ExitRequest.Close();
    // When the link has not finished, it is asked to exit and waited for, so quit is sent only
    // after ExitCompleted.
    link.ExitCompleted.Wait();
  }
  // The Send waits for a receiver.
  if (quit) quit->Send(1);
}

}  // namespace zr::agents::queryagent
