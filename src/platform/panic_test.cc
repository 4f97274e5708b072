/*
 * Checks that a Panic keeps its text and can be caught as a std::exception. It also checks that
 * Panic::Stack and CurrentStack each start at the function that called them, found by name in the
 * rendered text.
 */
#include "platform/panic.h"

#include <gtest/gtest.h>

namespace zr {

// Outside the anonymous namespace: only exported functions get names in a stack.
[[gnu::noinline]] Panic PanicTestMakeHere() { return Panic("boom"); }
[[gnu::noinline]] std::string PanicTestCurrentStack() { return CurrentStack(); }

namespace {

TEST(PanicTest, KeepsTextAndStackOfItsMaker) {
  Panic p = PanicTestMakeHere();
  EXPECT_STREQ(p.what(), "boom");
  EXPECT_EQ(p.Text(), "boom");
  std::string stack = p.Stack();
  EXPECT_NE(stack.find("PanicTestMakeHere"), std::string::npos) << stack;
  // The constructor's own frame is cut off, so its name must not appear.
  EXPECT_EQ(stack.find("Panic::Panic"), std::string::npos) << stack;
}

TEST(PanicTest, IsAStdException) {
  try {
    throw Panic("close of closed channel");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "close of closed channel");
  }
}

TEST(PanicTest, CurrentStackNamesTheCaller) {
  std::string stack = PanicTestCurrentStack();
  EXPECT_NE(stack.find("PanicTestCurrentStack"), std::string::npos) << stack;
}

}  // namespace
}  // namespace zr
