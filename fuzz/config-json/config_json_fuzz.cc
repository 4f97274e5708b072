// Configuration files are outside input: any bytes must give option texts or an error, never a
// crash, a throw or unbounded work.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/options_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = zr::config::DecodeOptionsJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r) {
    size_t total = 0;
    for (const auto& [k, v] : *r) total += k.size() + v.size();
    (void)total;
  }
  return 0;
}
