#pragma once
// Test helper: the Go peer of the metrics agent (tests/tools/metrics-peer), built offline with go.
#include <string>

namespace zr::testing {

// Builds the peer from sourceDir (the repository root) into outDir/metrics-peer with the module
// proxy off and the caches under outDir. Empty on success, else why it failed; "go is not
// installed" when there is no go.
std::string BuildMetricsPeer(const std::string& sourceDir, const std::string& outDir);

}  // namespace zr::testing
