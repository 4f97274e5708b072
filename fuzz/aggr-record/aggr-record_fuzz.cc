// Arbitrary points go through the record encoder record by record; each record must parse back
// (an independent reading: every length byte matches the bytes that follow) with exactly the
// points that fit, in order, and every point whose name a record cannot hold left out alone. Text
// lines of the value kinds must read back as the same number.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/aggregator/encode.h"
#include "core/aggregator/testing_records.h"
#include "platform/strconv/strconv.h"

namespace {

using zr::core::aggregator::encodeObservation;
using zr::core::aggregator::encodeObservationsBinbuf;
using zr::core::telemetry::Observation;

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t U8() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  uint64_t U64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | U8();
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  static const size_t kCaps[] = {zr::core::aggregator::kPacketRecordCap, zr::core::aggregator::kStreamRecordCap, 40,
                                 281, 300};
  const size_t cap = kCaps[r.U8() % 5];
  const uint64_t host = r.U64();
  const uint32_t ts = static_cast<uint32_t>(r.U64());
  std::vector<std::string> names;
  std::vector<Observation> obs;
  while (r.n > 0 && names.size() < 2000) {
    // Name lengths up to 300 bytes: a high bit pair stretches the one length byte.
    size_t len = r.U8();
    if (len >= 0xF0) len = 255 + (len - 0xF0) * 3;
    std::string name;
    for (size_t i = 0; i < len && r.n > 0; i++) name += static_cast<char>(r.U8());
    if (name.size() < len) name.append(len - name.size(), 'f');
    names.push_back(std::move(name));
    obs.push_back(Observation{.Host = host,
                              .Name = {},
                              .Value = std::bit_cast<double>(r.U64()),
                              .Type = static_cast<uint8_t>("cdgt"[r.U8() % 4]),
                              .Timestamp = {ts}});
  }
  for (size_t i = 0; i < obs.size(); i++) obs[i].Name = names[i];

  std::vector<uint8_t> buf(cap);
  size_t pos = 0;
  while (pos < obs.size()) {
    const auto res = encodeObservationsBinbuf(std::span(obs).subspan(pos), buf);
    if (res.Consumed == 0) {
      // Nothing fits: only a point longer than the capacity may stop the encoding.
      if (10 + 16 + obs[pos].Name.size() <= cap) __builtin_trap();
      break;
    }
    std::vector<size_t> want;
    for (size_t i = pos; i < pos + res.Consumed; i++) {
      if (obs[i].Name.size() <= 255) want.push_back(i);
    }
    if (want.size() != res.Points || res.Consumed - want.size() != res.Dropped) __builtin_trap();
    if (res.Points > 0) {
      if (res.Len > cap) __builtin_trap();
      auto rec = zr::core::aggregator::testing::ParseRecord(std::span(buf).first(res.Len));
      if (!rec || rec->total != res.Len || rec->count != res.Points || rec->host != host || rec->ts != ts) {
        __builtin_trap();
      }
      for (size_t k = 0; k < want.size(); k++) {
        const Observation& o = obs[want[k]];
        const auto& p = rec->points[k];
        if (p.name != o.Name || p.kind != static_cast<char>(o.Type) ||
            std::bit_cast<uint64_t>(p.value) != std::bit_cast<uint64_t>(o.Value)) {
          __builtin_trap();
        }
      }
    }
    pos += res.Consumed;
  }

  // Text lines: the value reads back exactly (kinds c, d, g).
  for (size_t i = 0; i < obs.size() && i < 64; i++) {
    Observation o = obs[i];
    if (o.Type == 't') continue;
    o.Name = "n";
    std::string line;
    encodeObservation(o, line);
    const size_t a = line.find(' ', host != 0 ? line.find(' ') + 1 : 0);
    const size_t b = line.rfind(' ');
    std::string v = line.substr(a + 1, b - a - 1);
    if (v == "+Inf") v = "Inf";
    auto back = zr::platform::strconv::ParseFloat(v);
    if (!back) __builtin_trap();
    if (std::isnan(o.Value) ? !std::isnan(*back) : *back != o.Value || std::signbit(*back) != std::signbit(o.Value)) {
      __builtin_trap();
    }
  }
  return 0;
}
