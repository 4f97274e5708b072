#pragma once
// The agent's decoding path over a capture file (file, sniffer, a decoder per connection, a
// consumer taking batches), for the benchmarks that replay the decoded events through a later step.
#include <string>
#include <vector>

#include "agents/proto/query/query.h"

namespace zr::bench {

// Decodes file (server port port) into kept, replacing what it held; the wall seconds of the
// decoding, or a negative value after a line on standard error when the file cannot be opened.
double DecodeCapture(const std::string& file, int port, std::vector<agents::proto::query::QueryEventPtr>& kept);

}  // namespace zr::bench
