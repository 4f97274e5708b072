#include "agents/proto/pgsql/servervars.h"

#include <charconv>
#include <limits>

#include "agents/proto/pgsql/logging.h"
#include "agents/proto/pgsql/settings.h"
#include "agents/proto/pgsql/text.h"
#include "platform/gofmt/gofmt.h"
#include "platform/task/task.h"

namespace zr::agents::proto::pgsql {

namespace {
// Milliseconds that still fit the nanosecond count of a duration.
constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / 1'000'000;
constexpr auto kLineEvery = std::chrono::minutes(1);

// At most max bytes of text, not ending inside a UTF-8 sequence.
std::string_view Cut(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
  return text.substr(0, n);
}

// Outside text for a line: cut, escaped, and when cut followed by its full length.
std::string Shown(std::string_view text, std::size_t max) {
  const std::string_view kept = Cut(text, max);
  std::string out = escapeControl(kept);
  if (kept.size() < text.size()) out += platform::gofmt::Sprintf("... (%d bytes)", text.size());
  return out;
}
}  // namespace

bool ServerVarsReader::Allow(char kind, std::string_view name) {
  const platform::clock::Time now = (clock_ != nullptr ? *clock_ : log::GetClock()).Now();
  std::string key(1, kind);
  key += Cut(name, kServerVarNameBytes);
  // A line is due once a minute has passed, or when the clock went back.
  auto due = [&](platform::clock::Time last) { return now < last || now - last >= kLineEvery; };
  platform::sync::MutexLock l(mu_);
  if (auto it = logged_.find(key); it != logged_.end()) {
    if (!due(it->second)) return false;
    it->second = now;
    return true;
  }
  if (logged_.size() >= kServerVarNames) {
    std::erase_if(logged_, [&](const auto& e) { return due(e.second); });
    if (logged_.size() >= kServerVarNames) return false;
  }
  logged_.emplace(std::move(key), now);
  return true;
}

void ServerVarsReader::Apply(const common::MetricAgentData& d) {
  if (d.Type != common::MetricAgentVariable) {
    if (Allow('t', d.Name)) {
      logx::Warnf("MetricAgentData Type=%d [%s]=[%s]", int(d.Type), Shown(d.Name, kServerVarNameBytes),
                  Shown(d.Value, kServerVarValueBytes));
    }
    return;
  }
  if (d.Name != "log_min_duration_statement") {
    if (Allow('v', d.Name)) {
      logx::Printf("MetricAgentVariable [%s]=[%s]", Shown(d.Name, kServerVarNameBytes),
                   Shown(d.Value, kServerVarValueBytes));
    }
    return;
  }
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(d.Value.data(), d.Value.data() + d.Value.size(), n);
  if (ec != std::errc() || end != d.Value.data() + d.Value.size() || d.Value.empty() || n < 1 || n > kMaxMillis) {
    if (Allow('b', d.Name)) {
      logx::Warnf("MetricAgentVariable [%s]=[%s]", escapeControl(d.Name), Shown(d.Value, kServerVarValueBytes));
    }
    return;
  }
  const platform::clock::Duration now = std::chrono::milliseconds(n);
  const platform::clock::Duration old = runtime_->SwapSlowQueryDuration(now);
  // A change is told once a minute per new value, so that a peer flipping it cannot flood the log.
  if (old != now && Allow('c', d.Value)) logx::Printf("SlowQueryDuration changed from %v to %v", old, now);
}

MetricAgentDataChanPtr NewMetricAgentDataChan(std::shared_ptr<DecoderRuntime> runtime) {
  auto ch = platform::chan::Make<common::MetricAgentData>(512);
  // The task owns its reader and the channel's reading end: it may still wait on it while the
  // process ends.
  platform::task::Go("serverVars", [ch, reader = std::make_shared<ServerVarsReader>(std::move(runtime))] {
    while (auto d = ch->Recv()) reader->Apply(*d);
  }).Detach();
  return ch;
}

}  // namespace zr::agents::proto::pgsql
