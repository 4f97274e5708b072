// Arbitrary bytes as a gob stream of either link record: the decoder must report, never crash,
// never read outside the input, and never allocate beyond its limits. What decodes must encode
// and decode back to the same record.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agents/common/link_codec.h"

namespace common = zr::agents::common;
namespace gob = zr::platform::gob;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  {
    gob::Decoder dec{in};
    zr::api_client::QuerySample s;
    for (int i = 0; i < 64 && common::DecodeQuerySample(dec, s); i++) {
      gob::Encoder enc;
      std::string out;
      common::EncodeQuerySample(enc, s, out);
      gob::Decoder back{std::string_view(out)};
      zr::api_client::QuerySample again;
      if (!common::DecodeQuerySample(back, again)) __builtin_trap();
      // The latency's bits survive, but for -0 which goes out as zero (left out, as Go does).
      uint64_t a = std::bit_cast<uint64_t>(again.Latency), b = std::bit_cast<uint64_t>(s.Latency);
      if (a != b && !(s.Latency == 0 && again.Latency == 0)) __builtin_trap();
      again.Latency = s.Latency = 0;
      if (!(again == s)) __builtin_trap();
    }
  }
  {
    gob::Decoder dec{in};
    common::MetricAgentData d;
    for (int i = 0; i < 64 && common::DecodeMetricAgentData(dec, d); i++) {
      gob::Encoder enc;
      std::string out;
      common::EncodeMetricAgentData(enc, d, out);
      gob::Decoder back{std::string_view(out)};
      common::MetricAgentData again;
      if (!common::DecodeMetricAgentData(back, again) || !(again == d)) __builtin_trap();
    }
  }
  return 0;
}
