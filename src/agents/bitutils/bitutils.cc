/*
 * Splits off the zero-terminated prefix of a byte span without copying, or reports end of data.
 */
#include "agents/bitutils/bitutils.h"

#include <cstring>

#include "platform/io/io.h"

namespace zr::agents::bitutils {

Result<std::span<const uint8_t>> GetCSlice(std::span<const uint8_t> b) {
  // Checked first so memchr never gets an empty span, whose data pointer may be null.
  if (b.empty()) return Err(platform::io::EndOfData());
  const void* z = std::memchr(b.data(), 0, b.size());
  if (z == nullptr) return Err(platform::io::EndOfData());
  return b.first(static_cast<size_t>(static_cast<const uint8_t*>(z) - b.data()));
}

}  // namespace zr::agents::bitutils
