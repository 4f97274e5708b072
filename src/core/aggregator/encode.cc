#include "core/aggregator/encode.h"

#include <bit>
#include <charconv>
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
  void U16(uint16_t v) { Store(v); }
  void U32(uint32_t v) { Store(v); }
  void U64(uint64_t v) { Store(v); }
  // Names are mostly 16 to 64 bytes: two overlapping fixed-size copies each, inline, never
  // reading outside the name.
  void Bytes(std::string_view s) {
    const size_t n = s.size();
    if (n >= 16 && n <= 32) {
      std::memcpy(p_, s.data(), 16);
      std::memcpy(p_ + n - 16, s.data() + n - 16, 16);
    } else if (n > 32 && n <= 64) {
      std::memcpy(p_, s.data(), 32);
      std::memcpy(p_ + n - 32, s.data() + n - 32, 32);
    } else {
      std::memcpy(p_, s.data(), n);
    }
    p_ += n;
  }

 private:
  template <class T>
  void Store(T v) {
    if constexpr (std::endian::native == std::endian::little) {
      if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
      if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
      if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
    }
    std::memcpy(p_, &v, sizeof v);
    p_ += sizeof v;
  }
  uint8_t* p_;
};

// The point fields of the two inputs of the encoder.
std::string_view NameOf(const Observation& o) { return o.Name; }
double ValueOf(const Observation& o) { return o.Value; }
uint8_t KindOf(const Observation& o) { return o.Type; }
std::string_view NameOf(const telemetry::Points::Flat& p) { return p.Name(); }
double ValueOf(const telemetry::Points::Flat& p) { return p.Value; }
uint8_t KindOf(const telemetry::Points::Flat& p) { return p.Type; }

// How many points ahead the encoder asks for the points' memory.
constexpr size_t kAhead = 32;

// One pass: each point that fits is written at once after the header's room; the header, with the
// host and time stamp of the first written point (header(index)), goes last.
template <class T, class Header>
EncodeResult EncodeRecord(std::span<const T> pts, std::span<uint8_t> buf, Header header) {
  EncodeResult r;
  const size_t cap = buf.size() < 0xFFFF ? buf.size() : 0xFFFF;  // the length field is 16 bits
  size_t total = kRecordHeaderLen;
  size_t first = 0;
  for (size_t i = 0; i < pts.size(); i++) {
    // A sample is larger than the caches and each record follows a system call: fetch ahead.
    if (i + kAhead < pts.size()) {
      __builtin_prefetch(&pts[i + kAhead]);
      __builtin_prefetch(NameOf(pts[i + kAhead / 2]).data());
    }
    const std::string_view name = NameOf(pts[i]);
    if (name.size() > telemetry::kMaxMetricNameLen) {
      r.Dropped++;
      r.DroppedNameLen = name.size();
      r.Consumed = i + 1;
      continue;
    }
    if (total + kPointHeaderLen + name.size() > cap) break;
    RecordWriter w(buf.data() + total);
    w.U64(std::bit_cast<uint64_t>(ValueOf(pts[i])));
    w.U8(KindOf(pts[i]));
    w.U8(static_cast<uint8_t>(name.size()));
    w.Bytes(name);
    total += kPointHeaderLen + name.size();
    if (r.Points++ == 0) first = i;
    r.Consumed = i + 1;
  }
  if (r.Points == 0) return r;
  const auto [host, ts] = header(first);
  RecordWriter w(buf.data());
  w.U16(static_cast<uint16_t>(total));
  w.U16(static_cast<uint16_t>(r.Points));
  w.U64(host);
  w.U32(ts);
  r.Len = total;
  return r;
}

}  // namespace

EncodeResult encodeObservationsBinbuf(std::span<const Observation> obs, std::span<uint8_t> buf) {
  return EncodeRecord(obs, buf,
                      [&](size_t i) { return std::pair<uint64_t, uint32_t>(obs[i].Host, obs[i].Timestamp.v); });
}

EncodeResult encodeSampleBinbuf(const telemetry::Sample& s, size_t from, std::span<uint8_t> buf) {
  const std::span<const telemetry::Points::Flat> pts = s.Points.flat();
  return EncodeRecord(pts.subspan(from < pts.size() ? from : pts.size()), buf,
                      [&](size_t) { return std::pair<uint64_t, uint32_t>(s.Host, s.Timestamp.v); });
}

void encodeObservation(const Observation& o, std::string& buf) {
  double v = o.Value;
  std::string_view suffix;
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
    char* end = std::to_chars(tmp, tmp + sizeof tmp - 1, o.Host).ptr;
    *end++ = ' ';
    buf.append(tmp, end);
  }
  buf.append(o.Name);
  buf += ' ';
  platform::gofmt::AppendFloat(buf, v, 'f', -1, 64);
  buf.append(suffix);
  buf += ' ';
  buf += static_cast<char>(o.Type);
}

}  // namespace zr::core::aggregator
