#pragma once
// Element values for the tests that run over both element types.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zr::agents::proto::utils::fixtures {

template <class T>
T V(uint64_t n);
template <>
inline uint64_t V<uint64_t>(uint64_t n) {
  return n;
}
// Longer than the small-string buffer, so moves and frees of heap text are exercised.
template <>
inline std::string V<std::string>(uint64_t n) {
  return "value-of-some-length-" + std::to_string(n);
}

using ElemTypes = ::testing::Types<uint64_t, std::string>;

}  // namespace zr::agents::proto::utils::fixtures
