#pragma once
// Capture through the helper program (zr-dump) when the agent may not capture itself: the helper
// is started with the composed filter and writes a pcap stream to a pipe, which a sniffer reads
// as an offline capture. The helper's end ends the agent (SelfInterrupt); the sniffer's end
// kills the helper.
#include <cstdint>
#include <string>
#include <vector>

#include "agents/proto/tcp/sniffer/setup.h"
#include "platform/clock/clock.h"

namespace zr::agents::proto::tcp::sniffer {

// The helper's arguments after its path: -i any -B <MiB> -s <snaplen> -q -p -n -w - -f <filter>.
std::vector<std::string> helperArgs(int64_t bufferLen, int64_t snapLen, const std::string& filter);

// The environment the helper gets: this process's, without any variable that may hold a
// credential: proxies (every name with PROXY, SOCKS_SERVER), the AWS settings, names with TOKEN,
// SECRET, PASSWORD, PASSWD or CREDENTIAL, and the agent's sensitive options (api-token, proxy-uri,
// secret-*).
std::vector<std::string> helperEnv(const std::vector<std::string>& env);

SnifferResult NewTcpDumpHelper(const std::string& helperPath, const std::string& binding, int64_t bufferLen,
                               int64_t snapLen, bool ipv6, int vlanLevels, int vlanId, bool captureResponses,
                               uint8_t subsampling, SynResponseChan synResponses, TcpConnectionHandlerFactory factory);

namespace detail {
// The pause after the helper's start, and the longest wait for its stream's header.
struct HelperTimings {
  platform::clock::Duration startPause = std::chrono::seconds(2);
  platform::clock::Duration headerWait = std::chrono::seconds(30);
};
void SetHelperTimingsForTest(HelperTimings t);
}  // namespace detail

}  // namespace zr::agents::proto::tcp::sniffer
