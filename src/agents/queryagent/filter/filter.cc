/*
 * Renders results as text and runs a chain, each filter receiving the result the previous one
 * returned; building a chain discards null and DummyFilter entries.
 */
#include "agents/queryagent/filter/filter.h"

namespace zr::agents::queryagent::filter {

std::string Result::String() const {
  if (bits_ == PASSTHROUGH) return "[PASSTHROUGH]";
  std::string out = "[";
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    // Only names after the first get a separator.
    if (out.size() > 1) out += '|';
    out += name;
  };
  add(Drop(), "DROP");
  add(Sample(), "SAMPLE");
  add(Important(), "IMPORTANT");
  add(Unimportant(), "UNIMPORTANT");
  add(Audit(), "AUDIT");
  add(RateLimited(), "RATELIMITED");
  return out + "]";
}

Result FilterChain::Check(Time now, const Event& event) const {
  Result result;
  for (const auto& f : filters_) {
    result = f->Check(now, event, result);
    // A drop is final: later filters never see the event, so none can add SAMPLE back.
    if (result.Drop()) return result;
  }
  return result;
}

FilterChain NewFilterChain(std::vector<FilterPtr> filters) {
  FilterChain chain;
  for (auto& f : filters) {
    if (f == nullptr || dynamic_cast<DummyFilter*>(f.get()) != nullptr) continue;
    chain.filters_.push_back(std::move(f));
  }
  return chain;
}

}  // namespace zr::agents::queryagent::filter
