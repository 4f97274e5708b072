#include "tcpdump.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zr::e2e {

Tcpdump::Tcpdump(int port, const std::string& file) : file_(file) {
  // tcpdump reports on standard error; the shell puts it where the child's output is read.
  const std::string cmd = "exec /usr/bin/tcpdump -i lo -U -s 0 -B 32768 -n " +
                          std::string(geteuid() == 0 ? "-Z root " : "") + "-w '" + file + "' 'tcp port " +
                          std::to_string(port) + "' 2>&1";
  child_ = std::make_unique<testing::Child>(std::vector<std::string>{"/usr/bin/sh", "-c", cmd}, testing::EnvWith({}));
  auto line = child_->ReadLine(std::chrono::seconds(60));
  if (!line || line->find("listening on") == std::string::npos) {
    throw std::runtime_error("tcpdump did not start: " + line.value_or(""));
  }
}

Tcpdump::~Tcpdump() { Stop(); }

bool Tcpdump::WaitFor(const std::string& marker) {
  // tcpdump writes each packet as it reads it (-U); a packet still in the kernel's buffer when
  // it is stopped is lost, so a test waits for its last packet to be in the file first.
  for (int i = 0; i < 1500; i++) {
    std::ifstream in(file_, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.find(marker) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Tcpdump::Counts Tcpdump::Stop() {
  if (!child_) return counts_;
  kill(child_->pid(), SIGINT);
  auto figure = [](const std::string& line, const char* what, long& out) {
    const size_t at = line.find(what);
    if (at != std::string::npos) out = std::stol(line.substr(0, at));
  };
  while (auto line = child_->ReadLine(std::chrono::seconds(60))) {
    figure(*line, " packets captured", counts_.captured);
    figure(*line, " packets dropped by kernel", counts_.dropped);
  }
  child_.reset();
  return counts_;
}

}  // namespace zr::e2e
