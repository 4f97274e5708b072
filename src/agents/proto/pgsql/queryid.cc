#include "agents/proto/pgsql/queryid.h"

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "core/ident/ident.h"

namespace zr::agents::proto::pgsql {

namespace {

constexpr size_t kSlots = 1024;        // per task
constexpr size_t kLongestKept = 1024;  // longer digests are rare and not kept

struct Slot {
  std::string digest;
  uint64_t id = 0;
  bool used = false;
};

}  // namespace

uint64_t queryIdOf(std::string_view digest) {
  auto compute = [&] {
    return core::ident::IDFromBytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(digest.data()), digest.size()));
  };
  if (digest.size() > kLongestKept) return compute();
  thread_local std::unique_ptr<std::array<Slot, kSlots>> cache;
  if (!cache) cache = std::make_unique<std::array<Slot, kSlots>>();
  Slot& s = (*cache)[std::hash<std::string_view>{}(digest) % kSlots];
  if (s.used && s.digest == digest) return s.id;
  s.id = compute();
  s.digest.assign(digest);
  s.used = true;
  return s.id;
}

}  // namespace zr::agents::proto::pgsql
