/*
 * Tests for Burst, which holds values given to Burst::Send and Burst::SendBatch while a Burst is
 * open on the calling thread. The tests check that a nested Burst joins the outer one and that
 * another thread's sends are not held. Held values reach their channels in order on End, when the
 * Burst closes, or once kHold are held.
 */
#include "platform/chan/burst.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace zr::platform::chan {
namespace {

// Drain never blocks: it reads only what Len reports as buffered, so values a burst still holds
// are not seen.
std::vector<int> Drain(Chan<int>& ch) {
  std::vector<int> out;
  while (ch.Len() > 0) out.push_back(*ch.Recv());
  return out;
}

TEST(Burst, HoldsValuesUntilItEnds) {
  auto a = Make<int>(1000);
  auto b = Make<int>(1000);
  Burst::Send(a, 1);
  EXPECT_EQ(a->Len(), 1u) << "outside a burst a value goes at once";
  {
    Burst burst;
    Burst::Send(a, 2);
    Burst::Send(b, 10);
    std::vector<int> more{3, 4};
    Burst::SendBatch(a, std::span<int>(more));
    {
      Burst inner;  // part of the outer burst
      Burst::Send(a, 5);
    }
    // This thread has no burst of its own, so 20 reaches b at once, while the 10 held above does
    // not.
    std::thread other([&] { Burst::Send(b, 20); });
    other.join();
    EXPECT_EQ(a->Len(), 1u);
    EXPECT_EQ(Drain(*b), (std::vector<int>{20})) << "another thread's burst is its own";
    burst.End();
    EXPECT_EQ(Drain(*a), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(Drain(*b), (std::vector<int>{10}));
    Burst::Send(a, 6);  // the burst goes on after End
    EXPECT_EQ(a->Len(), 0u);
  }
  EXPECT_EQ(Drain(*a), (std::vector<int>{6})) << "a burst that closes sends what it held";
}

TEST(Burst, HeldValuesGoOnceThereAreEnough) {
  auto ch = Make<int>(1000);
  Burst burst;
  // kHold - 1 values stay held; the next send makes kHold and lets them all go.
  for (int i = 0; i < int(Burst::kHold) - 1; i++) Burst::Send(ch, i);
  EXPECT_EQ(ch->Len(), 0u);
  Burst::Send(ch, -1);
  EXPECT_EQ(ch->Len(), Burst::kHold);
  std::vector<int> batch(Burst::kHold + 3, 7);
  Burst::SendBatch(ch, std::span<int>(batch));
  // kHold already sent plus the kHold + 3 of the batch gives 2 * kHold + 3.
  EXPECT_EQ(ch->Len(), 2 * Burst::kHold + 3);
}

// A held value for a full channel waits at the end of the burst, as Send would; one for a closed
// channel is dropped there.
TEST(Burst, EndWaitsForRoomAndDropsOnClosed) {
  auto full = Make<int>(1);
  auto closed = Make<int>(1);
  closed->Close();
  EXPECT_TRUE(full->TrySend(1));
  std::optional<int> second;
  // The sleep lets the burst close while full is still full; the first Recv makes room, and the
  // second gets the held 2.
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)full->Recv();
    second = full->Recv();
  });
  {
    Burst burst;
    Burst::Send(full, 2);
    Burst::Send(closed, 3);
  }
  reader.join();
  EXPECT_EQ(second, 2);
  EXPECT_EQ(closed->Len(), 0u);
}

}  // namespace
}  // namespace zr::platform::chan
