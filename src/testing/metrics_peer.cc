/*
 * Builds the Go metrics peer with go build run through a shell, then starts the built binary as a
 * child process and waits for its first output line. BuildMetricsPeer reports failure as text,
 * with an empty string meaning success. StartMetricsPeer builds into dir/peer and puts the binary
 * path, the socket flag and the caller's arguments after any prefix command. It then reads a
 * single line within 60 seconds.
 */
#include "testing/metrics_peer.h"

#include <filesystem>

namespace zr::testing {

std::string BuildMetricsPeer(const std::string& sourceDir, const std::string& outDir) {
  // go is looked for only at this path, and without it the result is kGoNotInstalled, which
  // callers treat as a reason to skip.
  if (!std::filesystem::exists("/usr/bin/go")) return std::string(kGoNotInstalled);
  const std::string src = sourceDir + "/tests/tools/metrics-peer";
  // A module build: the record types come from the module beside it, found through go.mod.
  auto env = EnvWith({{"HOME", outDir},
                      {"GOCACHE", outDir + "/cache"},
                      {"GOPATH", outDir + "/gopath"},
                      {"GOFLAGS", "-mod=mod"},
                      {"GOPROXY", "off"},
                      {"GO111MODULE", "on"},
                      {"GOTOOLCHAIN", "local"}});
  // cd puts the shell in the module directory so go finds go.mod there; exec replaces the shell
  // with go, so the 600-second limit bounds the build itself.
  auto r = Run({"/bin/sh", "-c", "cd '" + src + "' && exec /usr/bin/go build -o '" + outDir + "/metrics-peer' ."}, env,
               std::chrono::seconds(600));
  // The reason joins the build's standard output and standard error, in that order.
  if (r.exit_status != 0) return "go build: " + r.out + r.err;
  return "";
}

StartedMetricsPeer StartMetricsPeer(const std::string& sourceDir, const std::string& dir, const std::string& socket,
                                    const std::vector<std::string>& args, std::vector<std::string> prefix) {
  StartedMetricsPeer p;
  const std::string built = dir + "/peer";
  std::filesystem::create_directories(built);
  p.error = BuildMetricsPeer(sourceDir, built);
  if (!p.error.empty()) return p;
  prefix.push_back(built + "/metrics-peer");
  prefix.push_back("--socket=" + socket);
  prefix.insert(prefix.end(), args.begin(), args.end());
  p.child = std::make_unique<Child>(prefix, EnvWith({}));
  auto first = p.child->ReadLine(std::chrono::seconds(60));
  // The child is kept even when the first line is missing or starts with anything but "listening",
  // so the caller still holds the process.
  if (!first || !first->starts_with("listening")) p.error = "no listening line: " + first.value_or("(none)");
  return p;
}

}  // namespace zr::testing
