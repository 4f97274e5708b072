#pragma once
// Reader of the zero-terminated fields of wire messages.
#include <cstdint>
#include <span>

#include "platform/error.h"

namespace zr::agents::bitutils {

// The bytes before the first zero byte, as a view of the same storage; the end-of-data error
// when there is no zero byte.
Result<std::span<const uint8_t>> GetCSlice(std::span<const uint8_t> b);

}  // namespace zr::agents::bitutils
