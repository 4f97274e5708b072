/*
 * Drives LineLogger through the variadic front ends against a recording sink: the print styles
 * write untagged lines even with the level disabled, the panic style throws zr::Panic carrying the
 * formatted text, and the fatal style ends the process with status 1.
 */
#include "core/log/log.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "log/testing_log.h"
#include "platform/panic.h"

namespace zr::core::log {
namespace {

using zr::log::Sink;

TEST(CoreLogTest, LineLoggerWritesUntaggedAtEveryLevel) {
  auto sink = std::make_shared<Sink>();
  zr::log::LineWriter w(sink, 0);
  LineLogger l(w);
  zr::log::SetLevel(zr::log::DISABLED);
  Printf(l, "sent(%s): n=%d  err=%v", "/x", 5, "<nil>");
  // Sprint puts a space only between two adjacent non-string operands, hence "a1 2b"; Println
  // spaces every pair.
  Print(l, "a", 1, 2, "b");
  Println(l, "a", 1, "b");
  Println(l);
  zr::log::SetLevel(zr::log::INFO);
  EXPECT_EQ(sink->Writes(), (std::vector<std::string>{"sent(/x): n=5  err=<nil>\n", "a1 2b\n", "a 1 b\n", "\n"}));
}

TEST(CoreLogTest, PanicThrowsWithTheText) {
  auto sink = std::make_shared<Sink>();
  zr::log::LineWriter w(sink, 0);
  LineLogger l(w);
  try {
    detail::WithArgs([&](Args a) { l.Panicf("bad %d", a); }, 7);
    FAIL() << "no panic";
  } catch (const zr::Panic& p) {
    EXPECT_STREQ(p.what(), "bad 7");
  }
}

TEST(CoreLogDeathTest, FatallnEndsWithStatusOne) {
  auto sink = std::make_shared<Sink>();
  zr::log::LineWriter w(sink, 0);
  LineLogger l(w);
  EXPECT_EXIT(Fatalln(l, "unable to create client for", "x", ":", "boom"), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace zr::core::log
