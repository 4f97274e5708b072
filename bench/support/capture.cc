#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/support.h"

namespace zr::bench {

bool PgbenchCapture(const std::string& buildDir, const std::string& sourceDir, std::string& file, int& port) {
  const char* env = std::getenv("ZR_BENCH_CAPTURE");
  file = env ? env : buildDir + "/bench/decode-pgbench.pcap";
  if (!std::filesystem::exists(file)) {
    const std::string make = "'" + sourceDir + "/bench/decode/make_capture.sh' '" + file + "'";
    if (std::system(make.c_str()) != 0) {
      std::fprintf(stderr, "making the capture failed\n");
      return false;
    }
  }
  port = 0;
  std::ifstream(file + ".port") >> port;
  if (port == 0) {
    std::fprintf(stderr, "no port for %s\n", file.c_str());
    return false;
  }
  return true;
}

}  // namespace zr::bench
