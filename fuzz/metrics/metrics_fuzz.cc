// Query events built field by field from the input go through the aggregator's event step, its
// ticks and its minute prune. Aborts on a point name over 255 bytes or a negative or NaN value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agents/dbagent/aggregator.h"
#include "agents/dbagent/testing_event.h"
#include "log/log.h"

namespace {

using namespace zr::agents::dbagent;

// Reads the input front to back; at its end every reader returns zero or an empty text instead of
// failing, so a short input still builds whole events.
struct Input {
  const uint8_t* p;
  size_t n;
  bool Empty() const { return n == 0; }
  uint8_t Byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  uint64_t U64() {
    uint64_t v = 0;
    // With fewer than 8 bytes left only those are copied, into the low-address bytes of v; the
    // rest stay zero.
    const size_t k = n < 8 ? n : 8;
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
  std::string Text() {
    size_t len = Byte();
    // A length byte of 255 means 300 plus the next byte, so 300 to 555 bytes, past the 255-byte
    // point-name limit.
    if (len == 255) len = 300 + Byte();  // now and then a long one
    if (len > n) len = n;
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return s;
  }
};

// Every point the aggregator emits must have a name within kMaxPointName and a value neither NaN
// nor negative.
void Check(const zr::core::telemetry::Sample& s) {
  for (const auto& [name, pt] : s.Points) {
    if (name.size() > kMaxPointName) std::abort();
    if (std::isnan(pt.Value) || pt.Value < 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    zr::log::SetLevel(zr::log::DISABLED);
    return true;
  }();
  (void)once;
  Input in{data, size};
  // Each of its six low bits switches one setting below.
  const uint8_t mode = in.Byte();
  MetricsSettings settings;
  settings.agentMetricName = "zr_pgsql_query";
  settings.dbType = "pgsql";
  settings.maxSampleSlots = 0;  // the smallest tag-rate sketch: a fresh one per input stays cheap
  settings.disableDbMetrics = mode & 1;
  settings.disableUserMetrics = mode & 2;
  settings.disableCallerMetrics = mode & 4;
  settings.sendSqlBytes = mode & 8;
  settings.digestMetrics = mode & 16;
  settings.dryRun = mode & 32;
  settings.subsampleFactor = in.U64();
  zr::platform::clock::FakeClock clock;
  auto tags = zr::platform::chan::Make<QueryTag>(8);
  Aggregator a(
      settings, [](const std::string&) {}, tags, nullptr, clock);
  // The op byte chooses the step: below 200 an event, 200 to 239 a tick, 240 to 249 a minute
  // prune, 250 to 255 a final flush.
  while (!in.Empty()) {
    const uint8_t op = in.Byte();
    if (op < 200) {
      testing::FakeEvent e;
      e.action = in.Text();
      e.id = in.U64();
      e.duration = std::chrono::nanoseconds(static_cast<int64_t>(in.U64()));
      e.lock = std::chrono::nanoseconds(static_cast<int64_t>(in.U64()));
      e.affected = in.U64();
      e.examined = in.U64();
      e.sent = in.U64();
      const uint8_t flags = in.Byte();
      e.cursor = flags & 1;
      e.truncated = flags & 2;
      e.slow = flags & 4;
      e.badIndex = flags & 8;
      e.noIndex = flags & 16;
      // Set only when all three top bits are on, about one flag byte in eight.
      e.blacklisted = (flags & 0xE0) == 0xE0;
      e.warnings = static_cast<uint32_t>(in.U64());
      e.database = in.Text();
      e.user = in.Text();
      e.origin = in.Text();
      e.verb = in.Text();
      e.error = in.Text();
      e.text = in.Text();
      // Zero to three tags per event.
      for (int t = in.Byte() % 4; t > 0; t--) {
        std::string name = in.Text();
        std::string value = in.Text();
        e.tags.push_back({std::move(name), std::move(value)});
      }
      a.Event(e);
      // Empties the tag channel so tags from one event do not pile up in its eight slots.
      while (tags->TryRecv().value) {
      }
    } else if (op < 240) {
      // Moves the fake clock 0 to 2550 ms; a byte of 25 gives 250 ms.
      clock.Advance(std::chrono::milliseconds(in.Byte()) * 10);
      if (auto s = a.Tick(clock.Now())) Check(*s);
    } else if (op < 250) {
      a.Minute(clock.Now());
    } else {
      if (auto s = a.Final()) Check(*s);
    }
  }
  // One last tick checks whatever the scripted steps left behind.
  if (auto s = a.Tick(clock.Now())) Check(*s);
  return 0;
}
