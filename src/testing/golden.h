#pragma once
// Test helper: compares a text with its golden file; ZR_UPDATE_GOLDEN=1 rewrites the file from the
// text first (then review the diff before committing it).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>

namespace zr::testing {

inline void CompareGolden(const std::string& path, const std::string& got) {
  if (getenv("ZR_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << got;
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, want) << path;
}

}  // namespace zr::testing
