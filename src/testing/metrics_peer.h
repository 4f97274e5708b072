#pragma once
// Test helper: the Go peer of the metrics agent (tests/tools/metrics-peer), built offline with go.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/child.h"

namespace zr::testing {

// Why a build failed when the machine has no go (a test skips on it).
inline constexpr std::string_view kGoNotInstalled = "go is not installed";

// Builds the peer from sourceDir (the repository root) into outDir/metrics-peer with the module
// proxy off and the caches under outDir. Empty on success, else why it failed (kGoNotInstalled
// when there is no go).
std::string BuildMetricsPeer(const std::string& sourceDir, const std::string& outDir);

// A peer that listens on its socket, or why there is none.
struct StartedMetricsPeer {
  std::unique_ptr<Child> child;  // its "listening" line already read
  std::string error;             // kGoNotInstalled, a build failure or a missing "listening" line
};

// Builds the peer into dir/peer and starts it on socket with args after them (e.g.
// "--vars=1:work_mem:4MB"), run by the command line prefix when one is given (e.g. setpriv), in
// the test's environment; waits for its "listening" line.
StartedMetricsPeer StartMetricsPeer(const std::string& sourceDir, const std::string& dir, const std::string& socket,
                                    const std::vector<std::string>& args, std::vector<std::string> prefix = {});

}  // namespace zr::testing
