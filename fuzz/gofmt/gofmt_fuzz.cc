// Outside text reaches gofmt as durations in configuration and as values quoted into log lines;
// format strings are ours, but a bad one must still render instead of crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/gofmt/gofmt.h"
#include "platform/gofmt/strconv.h"

namespace gofmt = zr::platform::gofmt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = gofmt::ParseDuration(text);
  if (d) {
    // Go's duration text always reads back to the same value.
    auto again = gofmt::ParseDuration(gofmt::FormatDuration(*d));
    if (!again || *again != *d) __builtin_trap();
  }
  (void)gofmt::Quote(text);
  (void)gofmt::QuoteToASCII(text);
  (void)gofmt::CanBackquote(text);
  (void)gofmt::RuneCount(text);
  const std::vector<int> list = {1, 2};
  const std::vector<uint8_t> bytes(data, data + size);
  // Go honours widths up to a million per element; as a format, keep the input's widths small so
  // a run measures parsing, not padding.
  size_t digits = 0;
  bool small = true;
  for (char c : text) {
    digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
    small = small && digits <= 3;
  }
  if (small) (void)gofmt::Sprintf(text, 42, "str", -2.5, list, gofmt::Duration(1500), bytes, true, nullptr, 'x');
  (void)gofmt::Sprintf("%q %x %v %.3s %10q", text, text, bytes, text, text);
  return 0;
}
