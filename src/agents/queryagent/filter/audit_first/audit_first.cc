/*
 * Audits an event when its query id and user pair was last seen kQuietSeconds or more ago; each
 * event stores its second in the sketch regardless of the answer.
 */
#include "agents/queryagent/filter/audit_first/audit_first.h"

#include <span>

#include "core/ident/ident.h"

namespace zr::agents::queryagent::filter::auditfirst {

Result AuditFirst::Check(Time now, const Event& event, Result result) {
  const uint64_t id = event.QueryID();
  key_.clear();
  // The id always fills eight bytes, big-endian, so the user bytes after it cannot shift the
  // split.
  for (int shift = 56; shift >= 0; shift -= 8) key_.push_back(static_cast<char>(id >> shift));
  key_ += event.User();
  const uint64_t key = core::ident::IDFromBytes(std::span(reinterpret_cast<const uint8_t*>(key_.data()), key_.size()));
  const uint32_t t = CheckSecond(now);
  const uint32_t old = sketch_.LookupAndUpdate(key, t);
  if (static_cast<uint32_t>(t - old) < kQuietSeconds) return result;
  return result.With(SAMPLE | IMPORTANT | AUDIT);
}

}  // namespace zr::agents::queryagent::filter::auditfirst
