/*
 * Formats a Stat as five labelled lines, folding the per-status decode failures into one total.
 */
#include "agents/proto/pcap/stat/stat.h"

namespace zr::agents::proto::pcap::stat {

std::string Stat::String() const {
  uint64_t errs = 0;
  // An empty map sums to 0.
  for (const auto& [name, n] : DecodeErr) errs += n;
  return "Captured: " + std::to_string(Captured) + "\nDecodeErr: " + std::to_string(errs) +
         "\nReceived: " + std::to_string(Received) + "\nDropped: " + std::to_string(Dropped) +
         "\nIfDropped: " + std::to_string(IfDropped);
}

}  // namespace zr::agents::proto::pcap::stat
