// Runs the sniffer over a capture file with one PostgreSQL decoder per connection, as replay-events
// does, hands the events through the fan-out as the driver does (output 1 drained) to the metric
// aggregator on a real one-second ticker, and prints one JSON object per sample,
// {"Timestamp":s,"Points":{"name":[value,"c"],...}}, then "samples=<n> events=<m>".
//
//   replay-metrics --binding=HOST:PORT [--dimensions] [--subsample-factor=N] FILE
//
// --dimensions turns the database, user and client families on, as tag-allowlist=db,user,origin.
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/dbagent/dbagent.h"
#include "agents/proto/pcap/pcap.h"
#include "agents/proto/pgsql/state.h"
#include "agents/proto/tcp/sniffer/generator.h"
#include "agents/proto/tcp/sniffer/sniffer.h"
#include "agents/queries/fanout.h"
#include "core/digest/testing_defaults.h"
#include "core/polytick/polytick.h"
#include "platform/task/task.h"
#include "wirenet/bind.h"

namespace {

namespace sniffer = zr::agents::proto::tcp::sniffer;
namespace dbagent = zr::agents::dbagent;
using zr::agents::proto::query::QueryEventPtr;

int Usage() {
  std::fprintf(stderr, "usage: replay-metrics --binding=HOST:PORT [--dimensions] [--subsample-factor=N] FILE\n");
  return 2;
}

// Fills out only when the binding parses. On failure it returns false and leaves out as it was.
bool ParseBinding(std::string_view text, sniffer::TcpAddr& out) {
  const auto bound = zr::wirenet::ParseBinding(text);
  if (!bound) return false;
  out.IP = bound->first.Bytes();
  out.Port = bound->second;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binding, file;
  bool dimensions = false;
  uint64_t factor = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.rfind("--binding=", 0) == 0) {
      binding = std::string(a.substr(10));
    } else if (a == "--dimensions") {
      dimensions = true;
    } else if (a.rfind("--subsample-factor=", 0) == 0) {
      // A factor that is not a number makes stoull throw. The exception is caught and turned into
      // the usage error.
      try {
        factor = std::stoull(std::string(a.substr(19)));
      } catch (...) {
        return Usage();
      }
    } else if (!a.empty() && a[0] != '-' && file.empty()) {
      file = std::string(a);
    } else {
      return Usage();
    }
  }
  sniffer::TcpAddr addr;
  if (binding.empty() || file.empty() || !ParseBinding(binding, addr)) return Usage();

  zr::core::digest::fixtures::ApplyAgentDefaults();
  dbagent::MetricsSettings settings;
  settings.agentMetricName = "zr_pgsql_query";
  settings.dbType = "pgsql";
  settings.hostID = 1;
  settings.subsampleFactor = factor;
  // The database, user and caller families are switched together: all on with --dimensions, all
  // off without.
  settings.disableDbMetrics = settings.disableUserMetrics = settings.disableCallerMetrics = !dimensions;

  auto h = zr::agents::proto::pcap::Pcap::OpenOffline(file);
  if (!h) {
    std::fprintf(stderr, "replay-metrics: %s\n", h.error().Text().c_str());
    return 1;
  }
  // The decoders write to decoded; a counting hop passes every event on to the fan-out's input.
  auto decoded = zr::platform::chan::Make<QueryEventPtr>(1024);
  auto events = zr::platform::chan::Make<QueryEventPtr>(1024);
  uint64_t n = 0;
  // Counts every decoded event and forwards it. When decoded is closed and emptied, it closes
  // events, so the fan-out's input ends as well.
  auto counter = zr::platform::task::Go("count", [&] {
    while (auto e = decoded->Recv()) {
      ++n;
      events->Send(std::move(*e));
    }
    events->Close();
  });
  auto s = std::make_shared<sniffer::TcpConnectionSniffer>();
  s->device = file;
  s->handle = std::make_shared<sniffer::LibpcapTcpPacketGenerator>(*h);
  s->bindings = {addr};
  s->supportIPv6 = addr.IP.size() == 16;
  s->handlerFactory = zr::agents::proto::pgsql::NewConnectionHandlerFactory(decoded);

  // Output 0 feeds the metric sampler. Output 1 goes to the drain task below.
  auto fan = zr::agents::queries::FanOut(events, 1024, 1, 1);
  // Discards everything on output 1, so that output is always being read while the sampler
  // consumes output 0.
  auto sampler = zr::platform::task::Go("drain", [out = fan[1]] {
    while (out->Recv()) {
    }
  });
  // Ticks every second on a real clock, so a sample is cut once a second of wall time, not of
  // capture time.
  auto ticker = zr::core::polytick::New(std::chrono::seconds(1), std::chrono::seconds(1));
  auto sub = ticker->Subscribe("SampleMetrics");
  auto stats = zr::platform::chan::Make<zr::core::telemetry::Sample>(400);
  // When SampleMetrics returns, the task closes stats, which ends the printer's Recv loop.
  auto metrics = zr::platform::task::Go("SampleMetrics", [&] {
    dbagent::SampleMetrics(settings, fan[0], stats, sub->C(), nullptr, nullptr, nullptr, nullptr, nullptr);
    stats->Close();
  });
  uint64_t samples = 0;
  auto printer = zr::platform::task::Go("printer", [&] {
    std::string line;
    while (auto sample = stats->Recv()) {
      nlohmann::json points = nlohmann::json::object();
      // Each point is written as a two-element array: its value and its type as a one-character
      // string.
      for (const auto& [name, p] : sample->Points) points[name] = {p.Value, std::string(1, static_cast<char>(p.Type))};
      nlohmann::json j = {{"Timestamp", sample->Timestamp.v}, {"Points", points}};
      line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stdout);
      ++samples;
    }
  });
  const zr::Status st = s->Run(1 << 20);
  // Shutdown goes in pipeline order. Closing decoded ends the counter, which closes events. The
  // metric, printer and drain tasks are joined after it.
  decoded->Close();
  counter.Join();
  metrics.Join();
  printer.Join();
  sampler.Join();
  // The subscription and ticker are stopped only after the metric task is joined, so ticks keep
  // coming until the sampler has finished.
  sub->Unsubscribe();
  ticker->Stop();
  // Both counters are read only after the tasks that write them have been joined.
  std::printf("samples=%llu events=%llu\n", static_cast<unsigned long long>(samples),
              static_cast<unsigned long long>(n));
  std::fflush(stdout);
  // A sniffer error still lets the summary line print first, then exits with 1.
  if (!st) {
    std::fprintf(stderr, "replay-metrics: %s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}
