#include "testing/metrics_peer.h"

#include <filesystem>

#include "testing/child.h"

namespace zr::testing {

std::string BuildMetricsPeer(const std::string& sourceDir, const std::string& outDir) {
  if (!std::filesystem::exists("/usr/bin/go")) return "go is not installed";
  const std::string src = sourceDir + "/tests/tools/metrics-peer";
  auto env = EnvWith({{"HOME", outDir},
                      {"GOCACHE", outDir + "/cache"},
                      {"GOPATH", outDir + "/gopath"},
                      {"GOFLAGS", "-mod=mod"},
                      {"GOPROXY", "off"},
                      {"GO111MODULE", "off"}});
  auto r = Run({"/bin/sh", "-c", "cd '" + src + "' && exec /usr/bin/go build -o '" + outDir + "/metrics-peer' main.go"},
               env, std::chrono::seconds(600));
  if (r.exit_status != 0) return "go build: " + r.out + r.err;
  return "";
}

}  // namespace zr::testing
