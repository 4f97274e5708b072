// Arbitrary bytes from the metrics agent: the server-variable worker reads them off a socket until
// the stream fails or ends and then always asks for a reconnect; it never crashes, never hangs, and
// passes on only records whose Type is not 0.
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>

#include "agents/queryagent/samples.h"
#include "log/log.h"

namespace queryagent = zr::agents::queryagent;
namespace chan = zr::platform::chan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    zr::log::SetLevel(zr::log::ERROR);
    return true;
  }();
  (void)quiet;
  // Room for every record an input can hold (each takes at least one byte), so the send never waits.
  static const auto vars = chan::Make<zr::agents::common::MetricAgentData>(1 << 17);
  auto pair = zr::platform::net::UnixSocketPair();
  if (!pair) __builtin_trap();
  auto [ours, peer] = *pair;
  auto feed = [peer = peer, data, size] {
    (void)peer->Write(std::span<const uint8_t>(data, size));
    peer->Close();
  };
  // What fits the socket's buffer is written at once; a larger input needs a writer of its own.
  std::thread writer;
  if (size <= 65536)
    feed();
  else
    writer = std::thread(feed);
  chan::Signal restart;
  const auto code = queryagent::collectServerVars(ours, restart, vars);
  ours->Close();  // as the link does: a writer still blocked on the rest gets an error
  if (writer.joinable()) writer.join();
  if (code != zr::agents::common::CommFuncRestart) __builtin_trap();
  while (auto d = vars->TryRecv().value) {
    if (d->Type == 0) __builtin_trap();
  }
  return 0;
}
