// Binding texts come from options, the environment, the parameter store and the service's
// per-host configuration. Parsing must take any text, and what it accepts must be canonical:
// parsing a result again gives it back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agents/sys/ps/bindings.h"
#include "wirenet/bind.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zr;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string bind = wirenet::GetBindStr(text);
  if (!bind.empty() && wirenet::GetBindStr(bind) != bind) std::abort();
  (void)wirenet::SplitHostAndPort(text);
  (void)wirenet::GetIPStr(text);
  if (auto b = agents::sys::ps::ParseBindings(text, false)) {
    auto again = agents::sys::ps::ParseBindings(b->String(), false);
    if (!again || again->String() != b->String()) std::abort();
    if (!agents::sys::ps::Contains(b, again)) std::abort();
  }
  return 0;
}
