// Runs the sniffer over a capture file with one PostgreSQL decoder state per connection and prints
// one JSON object per query event (keys named after the event's accessors; Duration and LockTime in
// nanoseconds, Timestamp in Unix nanoseconds, Text the produced text), then "events=<n>".
//
//   replay-events --binding=HOST:PORT FILE
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/proto/pcap/pcap.h"
#include "agents/proto/pgsql/state.h"
#include "agents/proto/tcp/sniffer/generator.h"
#include "agents/proto/tcp/sniffer/sniffer.h"
#include "core/digest/testing_defaults.h"
#include "platform/task/task.h"
#include "wirenet/bind.h"

namespace {

namespace sniffer = zr::agents::proto::tcp::sniffer;
using zr::agents::proto::query::QueryEventPtr;

// Prints the usage text to standard error and returns 2, so every argument error ends with `return
// Usage();` and exit status 2.
int Usage() {
  std::fprintf(stderr, "usage: replay-events --binding=HOST:PORT FILE\n");
  return 2;
}

// Gives a duration as a plain nanosecond count, so Duration, LockTime and Timestamp go into the
// JSON as integers.
int64_t Nanos(std::chrono::nanoseconds d) { return d.count(); }

// Builds one flat object per event, one key per accessor. Tags become an array of {"Name","Value"}
// objects in the order the event returns them.
nlohmann::json ToJSON(const QueryEventPtr& e) {
  nlohmann::json tags = nlohmann::json::array();
  for (const auto& t : e->Tags()) tags.push_back({{"Name", t.Name}, {"Value", t.Value}});
  const std::string& text = e->Text();
  return nlohmann::json{
      {"Action", e->Action()},
      {"AffectedRows", e->AffectedRows()},
      {"ApplicationName", e->ApplicationName()},
      {"BadIndexFlag", e->BadIndexFlag()},
      {"ConnectionId", e->ConnectionId()},
      {"Database", e->Database()},
      {"Digest", e->Digest()},
      {"DigestIsTruncated", e->DigestIsTruncated()},
      {"Duration", Nanos(e->Duration())},
      {"Error", e->Error()},
      {"ExaminedRows", e->ExaminedRows()},
      {"IsBlacklisted", e->IsBlacklisted()},
      {"IsCursorOp", e->IsCursorOp()},
      {"LockTime", Nanos(e->LockTime())},
      {"NoIndexFlag", e->NoIndexFlag()},
      {"Origin", e->Origin()},
      {"QueryID", e->QueryID()},
      {"SentRows", e->SentRows()},
      {"SlowQueryFlag", e->SlowQueryFlag()},
      {"Tags", tags},
      {"Text", text},
      {"TextEmptyReason", e->TextEmptyReason()},
      {"TextIsEmpty", e->TextIsEmpty()},
      {"Timestamp", Nanos(e->Timestamp().time_since_epoch())},
      {"User", e->User()},
      {"Verb", e->Verb()},
      {"Warnings", e->Warnings()},
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::string binding, file;
  // --binding= takes everything after its 10-character prefix. The first argument not starting
  // with '-' is the file. Any other dash argument, or a second file, is a usage error.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.rfind("--binding=", 0) == 0) {
      binding = std::string(a.substr(10));
    } else if (!a.empty() && a[0] != '-' && file.empty()) {
      file = std::string(a);
    } else {
      return Usage();
    }
  }
  sniffer::TcpAddr addr;
  const auto bound = zr::wirenet::ParseBinding(binding);
  // The parsed binding is checked together with the empty checks, so a missing or unparsable
  // binding also gives exit status 2.
  if (binding.empty() || file.empty() || !bound) return Usage();
  addr.IP = bound->first.Bytes();
  addr.Port = bound->second;

  zr::core::digest::fixtures::ApplyAgentDefaults();
  auto h = zr::agents::proto::pcap::Pcap::OpenOffline(file);
  if (!h) {
    std::fprintf(stderr, "replay-events: %s\n", h.error().Text().c_str());
    return 1;
  }
  auto events = zr::platform::chan::Make<QueryEventPtr>(1024);
  auto s = std::make_shared<sniffer::TcpConnectionSniffer>();
  s->device = file;
  s->handle = std::make_shared<sniffer::LibpcapTcpPacketGenerator>(*h);
  s->bindings = {addr};
  // IPv6 packets are followed only when the bound address is 16 bytes long.
  s->supportIPv6 = addr.IP.size() == 16;
  s->handlerFactory = zr::agents::proto::pgsql::NewConnectionHandlerFactory(events);

  uint64_t n = 0;
  // The printer runs while the sniffer runs, reading events as the decoders send them. It writes
  // n, which main reads only after Join.
  auto printer = zr::platform::task::Go("printer", [&] {
    std::string line;
    while (auto e = events->Recv()) {
      // The replace handler puts substitutes for invalid UTF-8 in the text, so dump does not throw
      // on such bytes.
      line = ToJSON(*e).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stdout);
      ++n;
    }
  });
  const zr::Status st = s->Run(1 << 20);
  // Closed only after Run returns, so every event sent during the run is still printed before Recv
  // ends the printer's loop.
  events->Close();
  printer.Join();
  std::printf("events=%llu\n", static_cast<unsigned long long>(n));
  std::fflush(stdout);
  // Commands left unanswered are only reported. They do not change the exit status.
  if (const uint64_t u = zr::agents::proto::pgsql::unansweredCommands.load(); u > 0) {
    std::fprintf(stderr, "replay-events: %llu commands without an answer when their connection ended\n",
                 static_cast<unsigned long long>(u));
  }
  if (!st) {
    std::fprintf(stderr, "replay-events: %s\n", st.error().Text().c_str());
    return 1;
  }
  // Run can succeed while reading the file stopped early. That case also exits with 1, after the
  // count is printed.
  if (!(*h)->LoopFailure().empty()) {
    std::fprintf(stderr, "replay-events: reading %s stopped early: %s\n", file.c_str(), (*h)->LoopFailure().c_str());
    return 1;
  }
  return 0;
}
