#pragma once
// tcpdump on lo for one TCP port, writing a pcap file: the capture that tests compare against.
#include <memory>
#include <string>

#include "testing/child.h"

namespace zr::e2e {

class Tcpdump {
 public:
  Tcpdump(int port, const std::string& file);
  ~Tcpdump();
  // What tcpdump reported when it ended; -1 for a figure it did not report.
  struct Counts {
    long captured = -1;
    long dropped = -1;  // by the kernel: such a capture misses packets
  };
  // Ends it with SIGINT and waits.
  Counts Stop();
  // Waits (at most 30 s) until the file holds the marker bytes.
  bool WaitFor(const std::string& marker);

 private:
  std::string file_;
  std::unique_ptr<testing::Child> child_;
  Counts counts_;
};

}  // namespace zr::e2e
