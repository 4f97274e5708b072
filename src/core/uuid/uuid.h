#pragma once
// Random hexadecimal identifiers for events, from the system's cryptographic random source.
#include <cstddef>
#include <string>

namespace zr::core::uuid {

// Fills buf with n random bytes; returns 1 on success (the shape of OpenSSL's RAND_bytes).
using Source = int (*)(unsigned char* buf, int n);

// count random bytes as 2 x count lower-case hexadecimal digits. A failing random source throws
// panics: an id must never be predictable, and nothing can recover from a broken source.
std::string Rand(size_t count = 16);
// The same from a given source.
std::string RandFrom(Source source, size_t count = 16);

}  // namespace zr::core::uuid
