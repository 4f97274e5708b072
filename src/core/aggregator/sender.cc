/*
 * Runs the loops that take samples from a channel and send them to the aggregator: binary records
 * over a stream client, binary records over a packet client with per-second pacing, or text lines
 * over a packet client. Each loop waits in WaitNext for a sample, the report deadline or a pace
 * tick, and WakeDone calls the options' hook after each wake-up. Write outcomes gather in a
 * Counters that is logged and reset at each report and at exit, and SenderExit closes the client
 * and signals done however the public entry points return.
 */
#include "core/aggregator/sender.h"

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "core/aggregator/encode.h"
#include "platform/gofmt/gofmt.h"

namespace zr::core::aggregator {

namespace {

using platform::clock::Time;
using telemetry::Observation;
using telemetry::Sample;

// The counters of one sender, reset after each report.
struct Counters {
  // Points and bytes handed to writes, counted whether or not the write succeeded.
  uint64_t metrics = 0;
  uint64_t bytes = 0;
  uint64_t writes = 0;
  uint64_t writeErrors = 0;
  // Points left out: names too long to encode, the rest of a sample after a timed-out write, and
  // samples skipped during the drop window.
  uint64_t dropped = 0;
  std::optional<std::string> lastErr;

  // The dropped count appears in the line only when nonzero; the counters are then cleared, so
  // each report covers the time since the previous one.
  void Report(log::Logger& l, std::string_view sender, const std::string& addr, bool exiting) {
    const std::string_view err = lastErr ? std::string_view(*lastErr) : std::string_view("<nil>");
    const std::string_view tail = exiting ? " (exiting)" : "";
    if (dropped != 0) {
      log::Printf(
          l, "%s(%s)%s: cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d  cntDropped=%d (last error: %v)",
          sender, addr, tail, metrics, bytes, writes, writeErrors, dropped, err);
    } else {
      log::Printf(l, "%s(%s)%s: cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d (last error: %v)", sender,
                  addr, tail, metrics, bytes, writes, writeErrors, err);
    }
    *this = Counters{};
  }
};

// What ended one wait of a sender loop.
struct Wake {
  enum Kind { kSample, kClosed, kReport, kPace } kind = kClosed;
  std::optional<Sample> sample;
};

// A closed channel hands the receive callback an empty optional, which becomes kClosed; a nonnull
// paceAt adds a third deadline.
Wake WaitNext(platform::clock::Clock& clock, const SampleChan& samples, Time reportAt, const Time* paceAt) {
  Wake w;
  platform::chan::Select sel(clock);
  sel.Recv(samples, [&](std::optional<Sample> s) {
    w.kind = s ? Wake::kSample : Wake::kClosed;
    w.sample = std::move(s);
  });
  sel.Until(reportAt, [&] { w.kind = Wake::kReport; });
  if (paceAt != nullptr) sel.Until(*paceAt, [&] { w.kind = Wake::kPace; });
  sel.Wait();
  return w;
}

// Runs the options' wake hook when the scope of one handled wake-up ends.
struct WakeDone {
  const SenderOptions& opts;
  // Because WakeDone is a local in the loop body, the hook runs after every wake-up, including
  // those left by continue or break.
  ~WakeDone() {
    if (opts.OnWake) opts.OnWake();
  }
};

// A ticker's next time after it fired at now: ticks that were missed are skipped.
Time NextTick(Time next, Time now, Duration period) {
  next += period;
  if (next <= now) next += ((now - next) / period + 1) * period;
  return next;
}

class SelfCount {
 public:
  explicit SelfCount(std::string_view agentName) : name_(SelfCountName(agentName)) {}
  // The count is taken before the point is added, so the point reports the sample's other metrics;
  // a sample with no metrics gets nothing.
  void Add(Sample& s) const {
    if (name_.empty() || s.GetNumMetrics() == 0) return;
    s.Add(name_, static_cast<double>(s.GetNumMetrics()), telemetry::SpecimenCounter);
  }

 private:
  std::string name_;
};

// Encodes the sample's points record by record into buf and hands each record to
// write(record, points, points left); returns early when write says stop. Left-out points are
// counted and reported.
template <class W>
void ForEachRecord(const Sample& s, std::span<uint8_t> buf, Counters& c, W write) {
  const size_t n = s.GetNumMetrics();
  size_t pos = 0;
  while (pos < n) {
    const EncodeResult r = encodeSampleBinbuf(s, pos, buf);
    if (r.Dropped != 0) {
      c.dropped += r.Dropped;
      c.lastErr = platform::gofmt::Sprintf("metric name of %d bytes dropped", r.DroppedNameLen);
    }
    // Consumed 0 means the next point does not fit even an empty record, so the rest of the sample
    // is given up.
    if (r.Consumed == 0) {
      c.lastErr = "encodeObservationsBinbuf returned 0";
      return;
    }
    pos += r.Consumed;
    // A run of only too-long names consumes points without leaving a record to write.
    if (r.Points == 0) continue;
    if (!write(buf.first(r.Len), r.Points, n - pos)) return;
  }
}

// One record written; on failure the client is reset. False when the write timed out.
bool WriteRecord(Client& client, Counters& c, std::span<const uint8_t> rec, size_t points) {
  // The counters include the record before its outcome is known. On an error the client is reset
  // and only a timeout makes the caller stop; a short write counts as an error but the caller goes
  // on.
  const WriteResult w = client.Write(rec);
  c.metrics += points;
  c.bytes += rec.size();
  c.writes++;
  if (!w.Ok()) {
    client.Reset();
    c.writeErrors++;
    c.lastErr = w.Err->Text();
    return !w.TimedOut;
  }
  if (w.Written != rec.size()) {
    c.lastErr = platform::gofmt::Sprintf("error sending gob (%d obs %d bytes) to aggregator: sent %d bytes", points,
                                         rec.size(), w.Written);
    client.Reset();
    c.writeErrors++;
  }
  return true;
}

Result<std::unique_ptr<Client>> MakeClient(std::string_view address, log::Logger& logger) {
  auto c = NewClient("auto", address);
  if (!c) log::Fatalln(logger, "unable to create client for", address, ":", c.error().Text());
  return c;
}

// Closes the client and signals done on every way out of a sender.
class SenderExit {
 public:
  SenderExit(Client& c, DoneChan done) : c_(c), done_(std::move(done)) {}
  ~SenderExit() {
    (void)c_.Close();
    if (done_) done_->Send(1);
  }

 private:
  Client& c_;
  DoneChan done_;
};

// The loop of a sender without pacing: a report every 10 minutes, onSample for each sample, the end
// report once the channel is closed.
template <class F>
void SampleLoop(const SampleChan& samples, log::Logger& logger, std::string_view name, const std::string& addr,
                Counters& c, const SenderOptions& opts, F onSample) {
  platform::clock::Clock& clock = *opts.Clock;
  Time reportAt = clock.Now() + kReportPeriod;
  for (;;) {
    Wake w = WaitNext(clock, samples, reportAt, nullptr);
    const WakeDone done{opts};
    if (w.kind == Wake::kClosed) break;
    if (w.kind == Wake::kReport) {
      c.Report(logger, name, addr, false);
      reportAt = NextTick(reportAt, clock.Now(), kReportPeriod);
      continue;
    }
    onSample(*w.sample);
  }
  c.Report(logger, name, addr, true);
}

}  // namespace

// The same seed always gives the same offset, drawn uniformly from zero up to one tick less than
// kPaceStep.
Duration PacingOffset(uint64_t seed) {
  std::mt19937_64 rng(seed);
  return Duration(std::uniform_int_distribution<int64_t>(0, Duration(kPaceStep).count() - 1)(rng));
}

std::string SelfCountName(std::string_view agentName) {
  // An empty agent name gives an empty name, which makes SelfCount add nothing.
  if (agentName.empty()) return "";
  return "agents." + telemetry::ScrubMetricNameComponent(agentName) + ".metrics_sent.count";
}

void SendGobsToAggregator(SampleChan samples, DoneChan done, std::string_view address, std::string_view agentName,
                          log::Logger& logger, const SenderOptions& opts) {
  auto client = MakeClient(address, logger);
  SenderExit exit(**client, std::move(done));
  if ((*client)->IsPacketOriented()) {
    sendGobsToAggregatorPacket(samples, logger, **client, agentName, opts);
  } else {
    sendGobsToAggregatorStream(samples, logger, **client, agentName, opts);
  }
}

void SendToAggregator(SampleChan samples, DoneChan done, std::string_view address, std::string_view agentName,
                      log::Logger& logger, const SenderOptions& opts) {
  auto client = MakeClient(address, logger);
  // Text goes only over packet clients; otherwise the client is closed before the fatal log, since
  // SenderExit is not built yet.
  if (!(*client)->IsPacketOriented()) {
    (void)(*client)->Close();
    log::Fatalln(logger, "unable to create client for", address, ":", "text protocol needs a UDP address");
  }
  SenderExit exit(**client, std::move(done));
  sendTextToAggregator(samples, logger, **client, agentName, opts);
}

void sendGobsToAggregatorStream(const SampleChan& samples, log::Logger& logger, Client& client,
                                std::string_view agentName, const SenderOptions& opts) {
  constexpr std::string_view kName = "sendGobsToAggregatorStream";
  platform::clock::Clock& clock = *opts.Clock;
  const SelfCount self(agentName);
  const std::string addr = client.Addr();
  std::vector<uint8_t> buf(kStreamRecordCap);
  Counters c;
  // After a timed-out write, whole samples are counted as dropped until dropUntil; the first
  // sample after it clears dropping and is sent.
  bool dropping = false;
  Time dropUntil{};
  // self.Add comes before the drop check, so a dropped sample's count includes its self-count
  // point.
  SampleLoop(samples, logger, kName, addr, c, opts, [&](Sample& s) {
    self.Add(s);
    if (dropping) {
      if (clock.Now() < dropUntil) {
        c.dropped += s.GetNumMetrics();
        return;
      }
      dropping = false;
    }
    ForEachRecord(s, buf, c, [&](std::span<const uint8_t> rec, size_t points, size_t left) {
      if (WriteRecord(client, c, rec, points)) return true;
      // The points after the failed record are counted as dropped and the drop window starts from
      // now.
      c.dropped += left;
      dropping = true;
      dropUntil = clock.Now() + kDropWindow;
      return false;
    });
  });
}

void sendGobsToAggregatorPacket(const SampleChan& samples, log::Logger& logger, Client& client,
                                std::string_view agentName, const SenderOptions& opts) {
  constexpr std::string_view kName = "sendGobsToAggregatorPacket";
  using std::chrono::nanoseconds;
  platform::clock::Clock& clock = *opts.Clock;
  const SelfCount self(agentName);
  const std::string addr = client.Addr();
  std::vector<uint8_t> buf(kPacketRecordCap);
  Counters c;

  std::deque<Sample> queue;
  uint64_t queuedPoints = 0;
  // A running average of the points queued per second, starting at 100 and moved one fifteenth
  // toward each new second's count.
  double average = 100.0;
  uint64_t sentPoints = 0;

  auto send = [&](const Sample& s) {
    ForEachRecord(s, buf, c, [&](std::span<const uint8_t> rec, size_t points, size_t) {
      WriteRecord(client, c, rec, points);
      return true;
    });
  };
  auto drainWhole = [&] {
    if (queue.empty()) return;
    for (const Sample& s : queue) send(s);
    queue.clear();
    sentPoints = 0;
  };
  auto drainPaced = [&](nanoseconds elapsed) {
    if (queue.empty()) return;
    // With average 100, burst is (300 + 25) / 50 = 6; due is the share of average the elapsed part
    // of the window calls for, less what was already sent. The do-while sends at least one sample
    // per tick, even when due is zero or less.
    const int64_t burst = (static_cast<int64_t>(3 * average) + 25) / 50;
    const auto due = static_cast<int64_t>(static_cast<double>(elapsed.count()) /
                                              static_cast<double>(nanoseconds(kPaceWindow).count()) * average -
                                          static_cast<double>(sentPoints));
    const int64_t target = static_cast<int64_t>(sentPoints) + std::min(burst, due);
    do {
      Sample s = std::move(queue.front());
      queue.pop_front();
      sentPoints += s.GetNumMetrics();
      send(s);
    } while (static_cast<int64_t>(sentPoints) < target && !queue.empty());
  };
  auto fraction = [](Time t) {
    // Nanoseconds into the current second; a negative remainder for times before the epoch is
    // moved into 0 to 999999999.
    const auto ns = t.time_since_epoch().count() % 1000000000;
    return nanoseconds(ns < 0 ? ns + 1000000000 : ns);
  };

  const Time start = clock.Now();
  Time reportAt = start + kReportPeriod;
  // The first pace tick comes a seed-dependent offset of less than one step after start; without a
  // seed in the options, the start time seeds it.
  clock.Sleep(PacingOffset(opts.Seed ? *opts.Seed : static_cast<uint64_t>(start.time_since_epoch().count())));
  Time paceAt = clock.Now() + kPaceStep;

  for (;;) {
    Wake w = WaitNext(clock, samples, reportAt, &paceAt);
    const WakeDone done{opts};
    if (w.kind == Wake::kClosed) break;
    const Time now = clock.Now();
    if (w.kind == Wake::kReport) {
      c.Report(logger, kName, addr, false);
      reportAt = NextTick(reportAt, now, kReportPeriod);
      continue;
    }
    const nanoseconds f = fraction(now);
    if (w.kind == Wake::kPace) {
      paceAt = NextTick(paceAt, now, kPaceStep);
      // The first pace step of each second sends nothing; past the window the queue is sent whole,
      // and in between drainPaced gets the time since the first step.
      if (f <= kPaceStep) continue;
      if (f > kPaceWindow) {
        drainWhole();
      } else {
        drainPaced(f - kPaceStep);
      }
      continue;
    }
    Sample& s = *w.sample;
    self.Add(s);
    const uint32_t second =
        static_cast<uint32_t>(std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count());
    // A sample stamped before the current second is sent at once; one of this second that arrives
    // within the window is queued for pacing.
    if (s.Timestamp.v < second) {
      send(s);
    } else if (f < kPaceWindow) {
      queuedPoints += s.GetNumMetrics();
      queue.push_back(std::move(s));
    } else {
      // Past the window, the queue goes first and its count updates the average: 160 queued points
      // with average 100 give (160 + 1400) / 15 = 104.
      if (!queue.empty()) drainWhole();
      if (queuedPoints != 0) {
        average = (static_cast<double>(queuedPoints) + 14 * average) / 15;
        queuedPoints = 0;
      }
      send(s);
    }
  }
  drainWhole();
  c.Report(logger, kName, addr, true);
}

void sendTextToAggregator(const SampleChan& samples, log::Logger& logger, Client& client, std::string_view agentName,
                          const SenderOptions& opts) {
  constexpr std::string_view kName = "SendToAggregator";
  // A datagram is sent once it reaches 508 bytes, so its last line can take it past that; the
  // reserve is twice that size.
  constexpr size_t kFull = 508;
  const SelfCount self(agentName);
  const std::string addr = client.Addr();
  std::string buf;
  buf.reserve(1016);
  Counters c;
  auto flush = [&] {
    // A failed or short write is only counted, and the buffer is cleared either way, so its lines
    // are not sent again.
    const WriteResult w = client.Write({reinterpret_cast<const uint8_t*>(buf.data()), buf.size()});
    c.bytes += buf.size();
    c.writes++;
    if (!w.Ok()) {
      c.writeErrors++;
      c.lastErr = w.Err->Text();
    } else if (w.Written != buf.size()) {
      c.writeErrors++;
      c.lastErr = platform::gofmt::Sprintf("error sending packet (%d bytes) to aggregator: sent %d bytes", buf.size(),
                                           w.Written);
    }
    buf.clear();
  };
  SampleLoop(samples, logger, kName, addr, c, opts, [&](Sample& s) {
    if (s.GetNumMetrics() == 0) return;
    self.Add(s);
    Observation o{.Host = s.Host, .Name = {}, .Value = 0, .Type = 0, .Timestamp = s.Timestamp};
    for (const telemetry::Points::Flat& p : s.Points.flat()) {
      o.Name = p.Name();
      o.Value = p.Value;
      o.Type = p.Type;
      encodeObservation(o, buf);
      c.metrics++;
      // A newline follows each line unless that line filled the datagram and sent it.
      if (buf.size() >= kFull) {
        flush();
      } else {
        buf += '\n';
      }
    }
    // Each sample ends with its own flush, so no datagram mixes samples.
    if (!buf.empty()) flush();
  });
}

}  // namespace zr::core::aggregator
