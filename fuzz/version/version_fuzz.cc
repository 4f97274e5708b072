// Kernel release texts come from the host: parsing must never crash, and whatever parses must
// print, pad and compare consistently.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/version/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zr::core::version;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto v = NewGeneric(text);
  if (!v) return 0;
  const auto again = NewGeneric(v->String());
  if (!again || Compare(*v, *again) != 0 || again->String() != v->String()) std::abort();
  if (v->Padded().size() != 14) std::abort();  // 4.4.4 digits and two dots
  return 0;
}
