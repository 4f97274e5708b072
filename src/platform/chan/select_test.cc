#include <gtest/gtest.h>

#include "platform/chan/chan.h"

namespace zr::platform::chan {
namespace {

TEST(SelectTest, DefaultWhenNothingReady) {
  auto ch = Make<int>(1);
  bool def = false;
  Select sel;
  sel.Recv(ch, [](std::optional<int>) { FAIL(); });
  sel.Default([&] { def = true; });
  sel.Wait();
  EXPECT_TRUE(def);
}

}  // namespace
}  // namespace zr::platform::chan
