#pragma once
// Keeps only the sample texts that avoid the blacklist and, when one is given, match the
// whitelist. Runs last, so it overrides every earlier decision.
#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "agents/queryagent/filter/filter.h"
#include "platform/error.h"

namespace zr::agents::queryagent::filter::pattern {

class PatternFilter final : public Filter {
 public:
  PatternFilter(std::unique_ptr<RE2> whitelist, std::unique_ptr<RE2> blacklist)
      : whitelist_(std::move(whitelist)), blacklist_(std::move(blacklist)) {}
  Result Check(Time, const Event& event, Result result) override {
    return CanSample(event.Text()) ? result : result.With(DROP);
  }
  bool CanSample(std::string_view text) const {
    if (blacklist_ && RE2::PartialMatch(text, *blacklist_)) return false;
    if (whitelist_ && !RE2::PartialMatch(text, *whitelist_)) return false;
    return true;
  }

 private:
  std::unique_ptr<RE2> whitelist_;  // absent: every text passes
  std::unique_ptr<RE2> blacklist_;  // absent: no text fails
};

// An empty text leaves that expression absent; "Invalid whitelist pattern: ..." or
// "Invalid blacklist pattern: ..." when one does not compile (RE2 syntax).
zr::Result<std::shared_ptr<PatternFilter>> New(const std::string& whitelist, const std::string& blacklist);

}  // namespace zr::agents::queryagent::filter::pattern
