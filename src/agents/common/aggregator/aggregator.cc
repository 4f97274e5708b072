#include "agents/common/aggregator/aggregator.h"

#include "agents/checkin/checkin.h"
#include "core/log/log.h"
#include "log/log.h"

namespace zr::agents::common::aggregator {

namespace {

// A client made, an empty buffer written (on a UNIX path: the socket accepts connections) and the
// client closed.
Status Probe(const std::string& address) {
  auto c = core::aggregator::NewClient("auto", address);
  if (!c) return Err(c.error());
  if (auto w = (*c)->Write({}); !w.Ok()) {
    (void)(*c)->Close();
    return Err(*w.Err);
  }
  return (*c)->Close();
}

}  // namespace

void SendToAggregator(const std::vector<std::string>& addresses, bool binary, std::string_view agentName,
                      SampleChan samples, DoneChan done, const core::aggregator::SenderOptions& opts) {
  const checkin::ExitGuard exit(checkin::Start(std::string(kCheckinName)));
  platform::clock::Clock& clock = *opts.Clock;
  const auto start = clock.Now();
  for (const std::string& address : addresses) {
    if (!binary && !address.empty() && address[0] == '/') {
      zr::log::Printf("Ignoring aggregator URI %s: text protocol needs a UDP address", address);
      continue;
    }
    for (;;) {
      Status s = Probe(address);
      if (s) {
        zr::log::Printf("Using aggregator URI %s", address);
        if (binary) {
          core::aggregator::SendGobsToAggregator(samples, done, address, agentName, core::log::OutputLogger(), opts);
        } else {
          core::aggregator::SendToAggregator(samples, done, address, agentName, core::log::OutputLogger(), opts);
        }
        return;
      }
      if (clock.Now() - start < kProbeWindow) {
        clock.Sleep(kProbeRetry);
        continue;
      }
      zr::log::Printf("Ignoring aggregator URI %s: %v", address, s.error().Text());
      break;
    }
  }
  zr::log::Fatal("No valid aggregator URIs");
}

}  // namespace zr::agents::common::aggregator
