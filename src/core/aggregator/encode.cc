#include "core/aggregator/encode.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "platform/gofmt/strconv.h"
#include "platform/panic.h"

namespace zr::core::aggregator {

namespace {

// Big-endian stores into a buffer whose room the caller has already checked.
class RecordWriter {
 public:
  explicit RecordWriter(uint8_t* p) : p_(p) {}
  void U8(uint8_t v) { *p_++ = v; }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v >> 8));
    U8(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v >> 32));
    U32(static_cast<uint32_t>(v));
  }
  void Bytes(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }

 private:
  uint8_t* p_;
};

}  // namespace

EncodeResult encodeObservationsBinbuf(std::span<const Observation> obs, std::span<uint8_t> buf) {
  EncodeResult r;
  const size_t cap = buf.size() < 0xFFFF ? buf.size() : 0xFFFF;  // the length field is 16 bits
  size_t total = kRecordHeaderLen;
  size_t first = obs.size();
  // First pass: how many observations fit, and which of them are left out.
  for (size_t i = 0; i < obs.size(); i++) {
    const size_t nameLen = obs[i].Name.size();
    if (nameLen > telemetry::kMaxMetricNameLen) {
      r.Dropped++;
      r.DroppedNameLen = nameLen;
      r.Consumed = i + 1;
      continue;
    }
    if (total + kPointHeaderLen + nameLen > cap) break;
    total += kPointHeaderLen + nameLen;
    if (r.Points++ == 0) first = i;
    r.Consumed = i + 1;
  }
  if (r.Points == 0) return r;
  RecordWriter w(buf.data());
  w.U16(static_cast<uint16_t>(total));
  w.U16(static_cast<uint16_t>(r.Points));
  w.U64(obs[first].Host);
  w.U32(obs[first].Timestamp.v);
  for (size_t i = first; i < r.Consumed; i++) {
    const Observation& o = obs[i];
    if (o.Name.size() > telemetry::kMaxMetricNameLen) continue;
    w.U64(std::bit_cast<uint64_t>(o.Value));
    w.U8(o.Type);
    w.U8(static_cast<uint8_t>(o.Name.size()));
    w.Bytes(o.Name);
  }
  r.Len = total;
  return r;
}

void encodeObservation(const Observation& o, std::string& buf) {
  double v = o.Value;
  const char* suffix = "";
  switch (o.Type) {
    case telemetry::SpecimenCounter:
    case telemetry::SpecimenCumulative:
    case telemetry::SpecimenGauge: break;
    case telemetry::SpecimenTimer:
      v /= 1000;
      suffix = "us";
      break;
    default: throw Panic(std::string("unimplemented type") + static_cast<char>(o.Type));
  }
  if (o.Host != 0) {
    char tmp[24];
    const int n = std::snprintf(tmp, sizeof tmp, "%llu ", static_cast<unsigned long long>(o.Host));
    buf.append(tmp, static_cast<size_t>(n));
  }
  buf.append(o.Name);
  buf += ' ';
  platform::gofmt::AppendFloat(buf, v, 'f', -1, 64);
  buf.append(suffix);
  buf += ' ';
  buf += static_cast<char>(o.Type);
}

}  // namespace zr::core::aggregator
