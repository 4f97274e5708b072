#pragma once
// 64-bit identifiers of query digests and other texts: the first 8 bytes of the MD5 digest of the
// input, read big-endian. Pure functions, callable from any thread.
#include <cstdint>
#include <span>
#include <string_view>

namespace zr::core::ident {

uint64_t IDFromBytes(std::span<const uint8_t> bytes);
uint64_t IDFromString(std::string_view text);

}  // namespace zr::core::ident
