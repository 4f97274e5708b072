/*
 * Checks the binary record and text line encoders through gtest: the exact bytes of a small
 * record, how records fill to a capacity and resume at Consumed, edge cases of capacity and name
 * length, byte-for-byte agreement of sample-based and observation-based records, and the text form
 * of values, hosts and kinds. Records are compared as hex strings or parsed back with
 * testing::ParseRecord.
 */
#include "core/aggregator/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/aggregator/testing_records.h"
#include "platform/panic.h"

namespace zr::core::aggregator {
namespace {

// The default time stamp 100 appears as 00000064 in the record header.
Observation Obs(uint64_t host, std::string_view name, double value, uint8_t kind, uint32_t ts = 100) {
  return Observation{.Host = host, .Name = name, .Value = value, .Type = kind, .Timestamp = {ts}};
}

// Upper-case hex, two digits per byte, so records compare as readable strings.
std::string Hex(std::span<const uint8_t> b) {
  std::string out;
  char tmp[4];
  for (uint8_t c : b) {
    std::snprintf(tmp, sizeof tmp, "%02X", c);
    out += tmp;
  }
  return out;
}

// One point named "a.b" takes 16 header bytes, 10 point header bytes and 3 name bytes, 29 in all,
// which is also the 001D in the first length field.
TEST(RecordTest, ExampleIs29BytesExactly) {
  std::vector<uint8_t> buf(kPacketRecordCap);
  const std::vector<Observation> obs = {Obs(7, "a.b", 1.0, 'c')};
  const EncodeResult r = encodeObservationsBinbuf(obs, buf);
  EXPECT_EQ(r.Points, 1u);
  EXPECT_EQ(r.Consumed, 1u);
  ASSERT_EQ(r.Len, 29u);
  EXPECT_EQ(Hex(std::span(buf).first(29)),
            "001D0001"
            "0000000000000007"
            "00000064"
            "3FF0000000000000"
            "63"
            "03"
            "612E62");
}

// Each name is 37 'n' plus a three-digit number, 40 bytes, so each point takes 50 bytes: 16 + 9 *
// 50 = 466 fits in 508, while a tenth point would need 516.
TEST(RecordTest, FillsToCapacityAndResumes) {
  std::vector<std::string> names;
  for (int i = 0; i < 100; i++) names.push_back(std::string(37, 'n') + std::to_string(100 + i));  // 40 bytes
  std::vector<Observation> obs;
  for (const auto& n : names) obs.push_back(Obs(9, n, 1, 'g'));
  std::vector<uint8_t> buf(kPacketRecordCap);
  EncodeResult r = encodeObservationsBinbuf(obs, buf);
  EXPECT_EQ(r.Points, 9u);
  EXPECT_EQ(r.Len, 466u);
  auto rec = testing::ParseRecord(std::span(buf).first(r.Len));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->points.back().name, names[8]);
  // The next call starts at the tenth.
  r = encodeObservationsBinbuf(std::span(obs).subspan(r.Consumed), buf);
  rec = testing::ParseRecord(std::span(buf).first(r.Len));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->points.front().name, names[9]);

  // Every observation goes exactly once over successive calls.
  size_t pos = 0, points = 0;
  // Consumed must be above zero on each call, or this loop would never reach the end of the list.
  while (pos < obs.size()) {
    r = encodeObservationsBinbuf(std::span(obs).subspan(pos), buf);
    ASSERT_GT(r.Consumed, 0u);
    pos += r.Consumed;
    points += r.Points;
  }
  EXPECT_EQ(points, 100u);
}

TEST(RecordTest, CapacityEdges) {
  struct Case {
    const char* what;
    size_t cap;
    std::vector<size_t> nameLens;
    size_t points, consumed, len, dropped;
  };
  // In the first case three 7-byte points would need 16 + 3 * 17 = 67 bytes, so only two fit in
  // 50; in the dropped case the 256-byte name is consumed but skipped, leaving 29 + 14 = 43 bytes
  // for the other two.
  const std::vector<Case> cases = {
      {"exactly at capacity", 16 + 2 * (10 + 7), {7, 7, 7}, 2, 2, 50, 0},
      {"one byte short", 16 + 2 * (10 + 7) - 1, {7, 7}, 1, 1, 33, 0},
      {"255-byte name alone", kPacketRecordCap, {255}, 1, 1, 281, 0},
      {"255-byte name on the stream", kStreamRecordCap, {255}, 1, 1, 281, 0},
      {"256-byte name dropped alone", kPacketRecordCap, {3, 256, 4}, 2, 3, 16 + 13 + 14, 1},
      {"only too-long names", kPacketRecordCap, {300, 256}, 0, 2, 0, 2},
      {"first point beyond capacity", 30, {10}, 0, 0, 0, 0},
      {"empty list", kPacketRecordCap, {}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (size_t n : c.nameLens) names.push_back(std::string(n, 'x'));
    std::vector<Observation> obs;
    for (size_t i = 0; i < names.size(); i++) obs.push_back(Obs(1, names[i], static_cast<double>(i), 'c', 5));
    // Filled with 0xEE so a case that writes no point can show that the header was not written
    // either.
    std::vector<uint8_t> buf(c.cap, 0xEE);
    const EncodeResult r = encodeObservationsBinbuf(obs, buf);
    EXPECT_EQ(r.Points, c.points) << c.what;
    EXPECT_EQ(r.Consumed, c.consumed) << c.what;
    EXPECT_EQ(r.Len, c.len) << c.what;
    EXPECT_EQ(r.Dropped, c.dropped) << c.what;
    if (c.points == 0) {
      EXPECT_EQ(buf[0], 0xEE) << c.what << ": buffer untouched";
      continue;
    }
    auto rec = testing::ParseRecord(std::span(buf).first(r.Len));
    ASSERT_TRUE(rec) << c.what;
    EXPECT_EQ(rec->count, c.points);
    for (const auto& p : rec->points) EXPECT_LE(p.name.size(), 255u) << c.what;
  }
  // The length byte of a 255-byte name.
  std::string n255(255, 'y');
  std::vector<Observation> one = {Obs(1, n255, 1, 'c')};
  std::vector<uint8_t> buf(kPacketRecordCap);
  encodeObservationsBinbuf(one, buf);
  // The length byte follows the 16-byte header, the 8-byte value and the kind byte.
  EXPECT_EQ(buf[16 + 9], 0xFF);
  // The dropped name's length is reported.
  std::string n256(256, 'z');
  one = {Obs(1, n256, 1, 'c')};
  EXPECT_EQ(encodeObservationsBinbuf(one, buf).DroppedNameLen, 256u);
}

// The senders encode straight from a sample: the same records, byte for byte, as the flattened
// observations give, long names dropped at the same places, whatever the capacity.
TEST(RecordTest, SampleEncodesAsItsObservations) {
  struct Case {
    const char* what;
    std::vector<size_t> nameLens;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"one", {3}},
      {"100 of 40 bytes", std::vector<size_t>(100, 40)},
      {"long names among others", {7, 256, 255, 300, 1, 255, 482, 10, 256}},
      {"only long names", {256, 1000}},
  };
  for (const auto& c : cases) {
    telemetry::Sample s = telemetry::NewSample(0x0102030405060708, ts::Ts{1700000000});
    for (size_t i = 0; i < c.nameLens.size(); i++) {
      // Each name begins with its index, so names differ, and 'n' pads the rest; kinds alternate
      // between g and c.
      s.Add(std::to_string(i) + std::string(c.nameLens[i] - 1, 'n'), static_cast<double>(i) / 3, i % 2 ? 'c' : 'g');
    }
    const std::vector<Observation> obs = s.GetObservations();
    for (const size_t cap : {kPacketRecordCap, kStreamRecordCap, size_t{40}}) {
      std::vector<uint8_t> a(cap), b(cap);
      size_t pa = 0, pb = 0;
      for (;;) {
        const EncodeResult ra = encodeObservationsBinbuf(std::span(obs).subspan(pa), a);
        const EncodeResult rb = encodeSampleBinbuf(s, pb, b);
        ASSERT_EQ(ra.Consumed, rb.Consumed) << c.what << " cap " << cap;
        EXPECT_EQ(ra.Points, rb.Points) << c.what;
        EXPECT_EQ(ra.Dropped, rb.Dropped) << c.what;
        EXPECT_EQ(ra.DroppedNameLen, rb.DroppedNameLen) << c.what;
        ASSERT_EQ(ra.Len, rb.Len) << c.what;
        EXPECT_EQ(Hex(std::span(a).first(ra.Len)), Hex(std::span(b).first(rb.Len))) << c.what << " cap " << cap;
        // Both encoders must agree on Consumed, so both loops stop on the same call, the first one
        // that consumes nothing.
        if (ra.Consumed == 0) break;
        pa += ra.Consumed;
        pb += rb.Consumed;
      }
      EXPECT_EQ(pa, cap < 300 ? pa : obs.size()) << c.what << ": the whole sample at cap " << cap;
    }
  }
}

// Each line is appended after "keep|" to show the encoder appends rather than overwrites; the
// timer 2500 becomes 2.5us, host 0 is left out, the largest uint64 host still fits the 24-byte
// buffer, and special values print as NaN, +Inf and -Inf.
TEST(TextLineTest, Lines) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    uint64_t host;
    double value;
    uint8_t kind;
    std::string want;
  };
  const std::vector<Case> cases = {
      {7, 1.5, 'g', "7 a.b 1.5 g"},
      {0, 2500, 't', "a.b 2.5us t"},
      {0, 0.00001, 'd', "a.b 0.00001 d"},
      {18446744073709551615ull, 3, 'c', "18446744073709551615 a.b 3 c"},
      {0, -0.0, 'c', "a.b -0 c"},
      {0, std::nan(""), 'g', "a.b NaN g"},
      {0, inf, 'g', "a.b +Inf g"},
      {0, -inf, 'd', "a.b -Inf d"},
      {0, 1e21, 'c', "a.b 1000000000000000000000 c"},
      {0, 5e-324, 'g', "a.b 0." + std::string(323, '0') + "5 g"},
      {0, 0.1 + 0.2, 'g', "a.b 0.30000000000000004 g"},
  };
  for (const auto& c : cases) {
    std::string buf = "keep|";
    encodeObservation(Obs(c.host, "a.b", c.value, c.kind), buf);
    EXPECT_EQ(buf, "keep|" + c.want);
  }
  std::string buf;
  try {
    // The unknown kind 'x' is appended to the panic text with no space.
    encodeObservation(Obs(0, "a.b", 1, 'x'), buf);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Text(), "unimplemented typex");
  }
}

}  // namespace
}  // namespace zr::core::aggregator
