// aggr-send [--bin=BOOL] [--agent-name=NAME] URI...
// Sends the samples of stdin, one JSON object a line ({"host":7,"ts":100,"points":[["a.b",1.5,"g"]]}),
// through the aggregator sender's task body to the first usable URI. End of input closes the
// sample channel; the program exits once the sender has ended (1 on its fatal paths, 2 on bad
// arguments).
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agents/common/aggregator/aggregator.h"
#include "platform/strconv/strconv.h"
#include "platform/task/task.h"

namespace {

using zr::core::telemetry::Sample;

int Usage(const std::string& why) {
  std::fprintf(stderr, "aggr-send: %s\nusage: aggr-send [--bin=BOOL] [--agent-name=NAME] URI...\n", why.c_str());
  return 2;
}

// A sample from one input line; none (with a message) when the line is not one.
std::optional<Sample> ParseLine(const std::string& line) {
  const auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    Sample s = zr::core::telemetry::NewSample(j.value("host", uint64_t{0}), {j.value("ts", uint32_t{0})});
    for (const auto& p : j.value("points", nlohmann::json::array())) {
      const std::string kind = p.at(2).get<std::string>();
      if (kind.size() != 1) return std::nullopt;
      s.Add(p.at(0).get<std::string>(), p.at(1).get<double>(), static_cast<uint8_t>(kind[0]));
    }
    return s;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool binary = true;
  std::string agentName;
  std::vector<std::string> uris;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a.rfind("--bin=", 0) == 0) {
      auto b = zr::platform::strconv::ParseBool(a.substr(6));
      if (!b) return Usage("bad --bin value " + a.substr(6));
      binary = *b;
    } else if (a.rfind("--agent-name=", 0) == 0) {
      agentName = a.substr(13);
    } else if (a.rfind("--", 0) == 0) {
      return Usage("unknown flag " + a);
    } else {
      uris.push_back(a);
    }
  }
  if (uris.empty()) return Usage("no URI");

  auto samples = zr::platform::chan::Make<Sample>(400);
  auto done = zr::platform::chan::Make<int>(0);
  auto sender = zr::platform::task::Go("aggregator.SendToAggregator", [=] {
    zr::agents::common::aggregator::SendToAggregator(uris, binary, agentName, samples, done);
  });
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto s = ParseLine(line);
    if (!s) {
      std::fprintf(stderr, "aggr-send: not a sample: %s\n", line.c_str());
      continue;
    }
    if (!samples->Send(std::move(*s))) break;
  }
  samples->Close();
  (void)done->Recv();
  sender.Join();
  return 0;
}
