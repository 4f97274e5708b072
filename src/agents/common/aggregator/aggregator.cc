/*
 * Picks an aggregator address and runs the matching sender on it. CheckAddresses judges a list
 * without connecting: a UNIX path must fit sockaddr_un, every other address needs a host:port
 * whose port is a known UDP service, and one address must suit the chosen protocol.
 * SendToAggregator probes each address with a short-lived client and retries on the options' clock
 * until kProbeWindow after its own start. It then hands the channels to the binary or the text
 * sender and returns. Its check-in exit guard records how the task ended.
 */
#include "agents/common/aggregator/aggregator.h"

#include <sys/un.h>

#include "agents/checkin/checkin.h"
#include "core/aggregator/client.h"
#include "core/log/log.h"
#include "log/log.h"
#include "platform/net/resolve.h"

namespace zr::agents::common::aggregator {

namespace {

// A client made, an empty buffer written (on a UNIX path: the socket accepts connections) and the
// client closed.
Status Probe(const std::string& address) {
  auto c = core::aggregator::NewClient("auto", address);
  if (!c) return Err(c.error());
  // On a failed write the close result is discarded, so the write error is what gets returned.
  if (auto w = (*c)->Write({}); !w.Ok()) {
    (void)(*c)->Close();
    return Err(*w.Err);
  }
  // A successful write still fails the probe if the close fails.
  return (*c)->Close();
}

bool IsUnixPath(const std::string& address) { return !address.empty() && address[0] == '/'; }

}  // namespace

std::optional<std::string> CheckAddresses(const std::vector<std::string>& addresses, bool binary) {
  bool usable = false;
  for (const std::string& address : addresses) {
    if (address == core::aggregator::kDummyAddress) {
      usable = true;
    } else if (IsUnixPath(address)) {
      // sun_path must also hold the terminating NUL, so a path may use one byte less than the
      // array; with a 108-byte sun_path that is 107.
      if (address.size() >= sizeof(sockaddr_un{}.sun_path)) {
        return "address " + address + ": UNIX socket path longer than " +
               std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes";
      }
      // A UNIX path only makes the list usable under the binary protocol.
      usable |= binary;
    } else {
      auto hp = platform::net::SplitHostPort(address);
      if (!hp) return hp.error().Text();
      // Only the port is looked up, as a UDP service; host names are not resolved.
      if (auto port = platform::net::LookupPort("udp", hp->second); !port) return port.error().Text();
      usable = true;
    }
  }
  // Reached for an empty list, or when every address is a UNIX path under the text protocol.
  if (!usable) return std::string("the text protocol needs a UDP address");
  return std::nullopt;
}

void SendToAggregator(const std::vector<std::string>& addresses, bool binary, std::string_view agentName,
                      SampleChan samples, DoneChan done, const core::aggregator::SenderOptions& opts) {
  const checkin::ExitGuard exit(checkin::Start(std::string(kCheckinName)));
  platform::clock::Clock& clock = *opts.Clock;
  // The start is taken once, so the window covers the whole list: an address reached after 4 s is
  // probed only once.
  const auto start = clock.Now();
  for (const std::string& address : addresses) {
    if (!binary && IsUnixPath(address)) {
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
      // E.g. a failure at 3.9 s sleeps 300 ms and retries, while a failure at 4.2 s gives the
      // address up.
      if (clock.Now() - start < kProbeWindow) {
        clock.Sleep(kProbeRetry);
        continue;
      }
      zr::log::Printf("Ignoring aggregator URI %s: %v", address, s.error().Text());
      break;
    }
  }
  // Every address was skipped or given up, so the process ends here.
  zr::log::Fatal("No valid aggregator URIs");
}

}  // namespace zr::agents::common::aggregator
