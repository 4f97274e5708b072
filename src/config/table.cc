/*
 * Runs the steps of an option table over its rows. Register applies every hidden and sensitive
 * mark before adding any option, then sets each default and adds the option. The other functions
 * run the rows' optional reset, check and clamp hooks in table order.
 */
#include "config/table.h"

namespace zr::config {

void Register(Config& cfg, std::span<const Option> rows) {
  for (const Option& r : rows) {
    if (r.hidden) cfg.Hide(r.name);
    if (r.sensitive) cfg.MarkSensitive(r.name);
  }
  for (const Option& r : rows) {
    if (r.reset) r.reset();
    if (r.add) r.add(cfg);
  }
}

void Reset(std::span<const Option> rows) {
  for (const Option& r : rows) {
    if (r.reset) r.reset();
  }
}

std::optional<std::string> CheckRanges(std::span<const Option> rows) {
  for (const Option& r : rows) {
    if (!r.check) continue;
    // The scan stops at the first refusal, so later rows are not checked.
    if (auto bad = r.check()) return bad;
  }
  return std::nullopt;
}

void ApplyClamps(std::span<const Option> rows) {
  for (const Option& r : rows) {
    if (r.clamp) r.clamp();
  }
}

}  // namespace zr::config
