/*
 * Checks that String sums the decode-error counts, here 2 and 1 into 3, and leaves out ConnTracked
 * even when set to 99. It also checks that a default Stat prints all zeros.
 */
#include "agents/proto/pcap/stat/stat.h"

#include <gtest/gtest.h>

namespace zr::agents::proto::pcap::stat {
namespace {

TEST(Stat, StringSumsDecodeErrors) {
  Stat s;
  s.DecodeErr = {{"short", 2}, {"eth", 1}};
  s.Captured = 10;
  s.Received = 12;
  s.Dropped = 1;
  s.IfDropped = 0;
  s.ConnTracked = 99;
  EXPECT_EQ(s.String(), "Captured: 10\nDecodeErr: 3\nReceived: 12\nDropped: 1\nIfDropped: 0");
  EXPECT_EQ(Stat{}.String(), "Captured: 0\nDecodeErr: 0\nReceived: 0\nDropped: 0\nIfDropped: 0");
}

}  // namespace
}  // namespace zr::agents::proto::pcap::stat
