/*
 * Finds the pgbench capture the decoding benchmarks share, running the source tree's script to
 * make it when the file is absent, and reads its server port from the file beside it; either
 * failure ends the process.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/support.h"

namespace zr::bench {

PgbenchCapture OpenPgbenchCapture() {
  PgbenchCapture c;
  const char* env = std::getenv("ZR_BENCH_CAPTURE");
  c.file = env ? env : ZR_BINARY_DIR "/bench/decode-pgbench.pcap";
  if (!std::filesystem::exists(c.file)) {
    // Both paths are single-quoted for the shell, so a space in either survives.
    const std::string make = std::string("'" ZR_SOURCE_DIR "/bench/decode/make_capture.sh' '") + c.file + "'";
    if (std::system(make.c_str()) != 0) {
      std::fprintf(stderr, "making the capture failed\n");
      std::exit(1);
    }
  }
  std::ifstream(c.file + ".port") >> c.port;
  if (c.port == 0) {
    std::fprintf(stderr, "no port for %s\n", c.file.c_str());
    std::exit(1);
  }
  return c;
}

}  // namespace zr::bench
