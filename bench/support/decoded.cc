/*
 * Replays a capture file through the agent's TCP sniffer with a pgsql handler per connection,
 * while a consumer task drains the decoded events into the caller's vector in batches. The
 * channel's closing is what ends the consumer, so it comes after the sniffer run and before the
 * join.
 */
#include "support/decoded.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "agents/proto/pcap/pcap.h"
#include "agents/proto/pgsql/state.h"
#include "agents/proto/tcp/sniffer/generator.h"
#include "agents/proto/tcp/sniffer/sniffer.h"
#include "platform/chan/chan.h"
#include "platform/task/task.h"

namespace zr::bench {

double DecodeCapture(const std::string& file, int port, std::vector<agents::proto::query::QueryEventPtr>& kept) {
  namespace sniffer = agents::proto::tcp::sniffer;
  // Cleared before the file is opened, so a failed open leaves it empty.
  kept.clear();
  auto h = agents::proto::pcap::Pcap::OpenOffline(file);
  if (!h) {
    std::fprintf(stderr, "OpenOffline: %s\n", h.error().Text().c_str());
    return -1;
  }
  auto events = platform::chan::Make<agents::proto::query::QueryEventPtr>(1024);
  auto s = std::make_shared<sniffer::TcpConnectionSniffer>();
  s->device = file;
  s->handle = std::make_shared<sniffer::LibpcapTcpPacketGenerator>(*h);
  // Only traffic to this loopback port is treated as the server side.
  s->bindings = {sniffer::TcpAddr{{127, 0, 0, 1}, port}};
  s->handlerFactory = agents::proto::pgsql::NewConnectionHandlerFactory(events);
  // Room for about two million events up front avoids regrowth while the consumer is being timed.
  kept.reserve(1 << 21);
  // Takes what has arrived in batches and naps when little has: a consumer woken for every
  // single event would slow the decoder down.
  auto consumer = platform::task::Go("consumer", [&] {
    for (;;) {
      const size_t got = events->RecvBatch(kept, 1024);
      // An empty batch ends the loop, which is how the Close below stops the consumer.
      if (got == 0) break;
      if (got < 256) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Setup is left out of the figure; the time covers the sniffer run plus draining the last
  // events.
  const auto t0 = std::chrono::steady_clock::now();
  (void)s->Run(1 << 16);
  events->Close();
  consumer.Join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace zr::bench
