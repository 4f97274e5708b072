#include "platform/chan/chan.h"

#include <gtest/gtest.h>

#include <thread>

namespace zr::platform::chan {
namespace {

TEST(ChanTest, BufferedSendRecvClose) {
  auto ch = Make<int>(2);
  EXPECT_TRUE(ch->Send(1));
  EXPECT_TRUE(ch->TrySend(2));
  EXPECT_FALSE(ch->TrySend(3));
  EXPECT_EQ(ch->Len(), 2u);
  ch->Close();
  EXPECT_FALSE(ch->Send(4));
  EXPECT_EQ(ch->Recv(), 1);
  EXPECT_EQ(ch->Recv(), 2);
  EXPECT_EQ(ch->Recv(), std::nullopt);
}

TEST(ChanTest, UnbufferedRendezvous) {
  auto ch = Make<int>(0);
  std::thread t([&] { EXPECT_TRUE(ch->Send(7)); });
  EXPECT_EQ(ch->Recv(), 7);
  t.join();
}

}  // namespace
}  // namespace zr::platform::chan
