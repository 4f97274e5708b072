#include "agents/proto/pgsql/queryid.h"

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "core/ident/ident.h"

namespace zr::agents::proto::pgsql {

namespace {

// One cache per decoding task, so that a lookup takes no lock; bounded: kSlots digests of at
// most kLongestKept bytes per task.
constexpr size_t kSlots = 1024;
constexpr size_t kLongestKept = 512;

struct Slot {
  std::string digest;
  uint64_t id = 0;
  bool used = false;
};

std::array<Slot, kSlots>& slots() {
  thread_local auto s = std::make_unique<std::array<Slot, kSlots>>();
  return *s;
}

}  // namespace

uint64_t queryIdOf(std::string_view digest) {
  auto compute = [&] {
    return core::ident::IDFromBytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(digest.data()), digest.size()));
  };
  if (digest.size() > kLongestKept) return compute();
  Slot& s = slots()[std::hash<std::string_view>{}(digest) % kSlots];
  if (s.used && s.digest == digest) return s.id;
  s.id = compute();
  s.digest.assign(digest);
  s.used = true;
  return s.id;
}

}  // namespace zr::agents::proto::pgsql
