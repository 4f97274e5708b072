#pragma once
// Whether this build runs under AddressSanitizer, whose shadow memory takes terabytes of address
// space: tests that limit a process's address space skip that under it.

namespace zr::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace zr::testing
