#include "platform/task/task.h"

#include <gtest/gtest.h>

namespace zr::platform::task {
namespace {

TEST(TaskTest, GoRunsNamedTask) {
  std::string seen;
  Task t = Go("worker", [&] { seen = std::string(CurrentName()); });
  t.Join();
  EXPECT_EQ(seen, "worker");
}

}  // namespace
}  // namespace zr::platform::task
