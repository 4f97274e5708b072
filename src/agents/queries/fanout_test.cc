/*
 * Exercises FanOut through its outputs: delivery order, one shared event object on every output,
 * losses on a full non-blocking output, back-pressure from blocking outputs, and an input with no
 * outputs. Events makes numbered fake events, Drain reads an output until it is closed and empty,
 * and Ids lists the ids a drained output should hold.
 */
#include "agents/queries/fanout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agents/dbagent/testing_event.h"

namespace zr::agents::queries {
namespace {

using Ptr = proto::query::QueryEventPtr;

std::vector<Ptr> Events(int n) {
  std::vector<Ptr> out;
  for (int i = 0; i < n; i++) {
    auto e = std::make_shared<dbagent::testing::FakeEvent>();
    e->id = static_cast<uint64_t>(i);
    out.push_back(e);
  }
  return out;
}

// Returns only once the copying task has closed the output and every event in it has been read.
std::vector<uint64_t> Drain(const EventChan& c) {
  std::vector<uint64_t> ids;
  while (auto e = c->Recv()) ids.push_back((*e)->QueryID());
  return ids;
}

std::vector<uint64_t> Ids(int from, int to) {
  std::vector<uint64_t> v;
  for (int i = from; i < to; i++) v.push_back(static_cast<uint64_t>(i));
  return v;
}

// Each output has 200 slots for 150 events, so even the unread non-blocking outputs lose nothing
// and every output gets every id in order.
TEST(FanOut, BufferedInputDeliveredInOrderBeforeClose) {
  struct Case {
    int blocking, nonblocking;
  } cases[] = {{1, 1}, {2, 0}, {0, 2}, {3, 1}};
  for (const auto& c : cases) {
    auto in = platform::chan::Make<Ptr>(200);
    for (auto& e : Events(150)) in->Send(e);
    in->Close();
    auto outs = FanOut(in, 200, c.blocking, c.nonblocking);
    ASSERT_EQ(outs.size(), static_cast<size_t>(c.blocking + c.nonblocking));
    for (auto& o : outs) EXPECT_EQ(Drain(o), Ids(0, 150)) << c.blocking << "+" << c.nonblocking;
  }
}

// Both outputs get the same pointer, so an event is shared between outputs, not duplicated.
TEST(FanOut, SameEventValueOnEveryOutput) {
  auto in = platform::chan::Make<Ptr>(4);
  auto outs = FanOut(in, 4, 1, 1);
  auto e = Events(1)[0];
  in->Send(e);
  in->Close();
  EXPECT_EQ(outs[0]->Recv()->get(), e.get());
  EXPECT_EQ(outs[1]->Recv()->get(), e.get());
}

// Output 0 blocks and is read at once, while output 1 is not read until the producer is done: it
// keeps its first 4 events and loses the other 96. The loss is measured as a difference because
// the counter covers the whole process.
TEST(FanOut, FullNonBlockingOutputLosesEventsOutputZeroNone) {
  auto in = platform::chan::Make<Ptr>(16);
  auto outs = FanOut(in, 4, 1, 1);
  const uint64_t dropped = FanOutDropped();
  std::thread producer([&] {
    for (auto& e : Events(100)) in->Send(e);
    in->Close();
  });
  EXPECT_EQ(Drain(outs[0]), Ids(0, 100)) << "the blocking output sees every event";
  producer.join();
  // Output 1 was never read while events flowed: it kept the first four, in order.
  EXPECT_EQ(Drain(outs[1]), Ids(0, 4));
  EXPECT_EQ(FanOutDropped() - dropped, 96u);
}

// Both outputs block with 2 slots each. The test polls, with a bounded count, until the stall
// settles: the 4-slot input is full and the producer is still waiting.
TEST(FanOut, BlockingOutputsStallToTheInput) {
  auto in = platform::chan::Make<Ptr>(4);
  auto outs = FanOut(in, 2, 2, 0);
  std::atomic<bool> producerDone{false};
  std::thread producer([&] {
    for (auto& e : Events(100)) in->Send(e);
    in->Close();
    producerDone = true;
  });
  // Output 1 is not read: delivery stops on both and the input fills up.
  for (long i = 0; (in->Len() < 4 || outs[0]->Len() < 2 || outs[1]->Len() < 2) && i < 2000000000L; i++) {
    std::this_thread::yield();
  }
  EXPECT_EQ(in->Len(), 4u);
  EXPECT_EQ(outs[0]->Len(), 2u);
  EXPECT_EQ(outs[1]->Len(), 2u);
  EXPECT_FALSE(producerDone.load());
  std::vector<uint64_t> got1;
  std::thread reader1([&] { got1 = Drain(outs[1]); });
  EXPECT_EQ(Drain(outs[0]), Ids(0, 100));
  reader1.join();
  producer.join();
  EXPECT_EQ(got1, Ids(0, 100));
}

// With no outputs the task still receives, so each send on the unbuffered input completes and the
// test ends.
TEST(FanOut, NoOutputsOnlyDrains) {
  auto in = platform::chan::Make<Ptr>(0);
  auto outs = FanOut(in, 8, 0, 0);
  EXPECT_TRUE(outs.empty());
  for (auto& e : Events(10)) in->Send(e);  // unbuffered: each send waits for the task
  in->Close();
}

}  // namespace
}  // namespace zr::agents::queries
