// api-call: one service call through the real network set-up and API client.
//
//   api-call [--api-uri=] [--api-token=] [--proxy-uri=] [--override-os-certs] [--skip-certs]
//            [--dry-run] [--host-id=] OP
//
// OP: checkin, features, startup-event, shutdown-event, get-config, report-config, queries
// ("id<TAB>digest" lines on standard input) or profile KIND FILE. The log goes to standard error;
// standard output gets `status=<code> "<text>"` or `error=<quoted>`, then `requests=<n> bytes=<n>`.
// Exit status 0, 1 on an error, 4 when the proxy is unusable ("bad proxy:"), 2 on bad usage.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "agents/checkin/checkin.h"
#include "api-client/client.h"
#include "api-client/records.h"
#include "api-client/services.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "platform/gofmt/gofmt.h"
#include "wirenet/netsetup.h"

namespace {

using namespace zr;
using platform::gofmt::Sprintf;

// The agent name and version reported in every call this tool makes.
constexpr const char* kAgent = "zr-pgsql-query";
constexpr const char* kVersion = "0.0.0-api-call";

int Usage() {
  std::fprintf(stderr,
               "usage: api-call [--api-uri=] [--api-token=] [--proxy-uri=] [--override-os-certs] [--skip-certs] "
               "[--dry-run] [--host-id=] OP\n"
               "OP: checkin, features, startup-event, shutdown-event, get-config, report-config, queries, "
               "profile KIND FILE\n");
  return 2;
}

// Prints the client's request and byte totals. It is the last line of every output except the
// usage text.
void Stats() {
  api_client::Stats s = api_client::GetStats();
  std::printf("requests=%llu bytes=%llu\n", static_cast<unsigned long long>(s.Requests),
              static_cast<unsigned long long>(s.Bytes));
}

// An error takes precedence over a response. Any response, whatever its status code, gives exit
// status 0; only Err gives 1. Text is quoted with Go's %q.
int Finish(const api_client::CallResult& r) {
  if (r.Err) {
    std::printf("%s\n", Sprintf("error=%q", r.Err->Text()).c_str());
  } else if (r.Response) {
    std::printf("%s\n", Sprintf("status=%d %q", r.Response->StatusCode, r.Response->Status).c_str());
  } else {
    std::printf("%s\n", Sprintf("error=%q", "no response").c_str());
  }
  Stats();
  return r.Err ? 1 : 0;
}

uint32_t Now() { return static_cast<uint32_t>(std::time(nullptr)); }

}  // namespace

int main(int argc, char** argv) {
  std::string apiURI, token, proxyURI;
  bool overrideCerts = false, skipCerts = false, dryRun = false;
  uint64_t host = 1;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Matches only the form --name=value and stores everything after the '='. A bare "--api-uri"
    // falls through to the unknown-flag branch and gets the usage text.
    auto value = [&](const char* name, std::string& out) {
      std::string p = std::string("--") + name + "=";
      if (a.rfind(p, 0) != 0) return false;
      out = a.substr(p.size());
      return true;
    };
    std::string hostText;
    if (value("api-uri", apiURI) || value("api-token", token) || value("proxy-uri", proxyURI)) continue;
    if (value("host-id", hostText)) {
      try {
        // stoull stops at the first non-digit, so "--host-id=12x" gives 12. Text with no leading
        // number throws and gets the usage text.
        host = std::stoull(hostText);
      } catch (...) {
        return Usage();
      }
      continue;
    }
    if (a == "--override-os-certs") {
      overrideCerts = true;
    } else if (a == "--skip-certs") {
      skipCerts = true;
    } else if (a == "--dry-run") {
      dryRun = true;
    } else if (a.rfind("--", 0) == 0) {
      return Usage();
    } else {
      rest.push_back(a);
    }
  }
  // rest holds the operation followed by its operands. Each branch below checks the exact operand
  // count and falls through to Usage on a mismatch.
  if (rest.empty()) return Usage();
  const std::string op = rest[0];

  // NetSetup runs before any client is made. Its failure gets its own exit status, 4, and "bad
  // proxy:" both in the log and on standard output.
  if (auto s = wirenet::NetSetup(proxyURI, overrideCerts, skipCerts); !s) {
    log::Println("bad proxy:", s.error().Text());
    std::printf("%s\n", Sprintf("error=%q", "bad proxy: " + s.error().Text()).c_str());
    Stats();
    return 4;
  }
  if (!apiURI.empty()) api_client::SetAPIBaseURI(apiURI);
  auto client = api_client::NewClient(token);
  // With --dry-run the client is made read-only.
  client->SetReadOnly(dryRun);
  api_client::ProcessLogger logger;
  client->SetLog(&logger);
  // The checkin set-up is given the same name, version and client as the calls below; its third
  // argument adds the hash "0123abcd" to the version.
  agents::checkin::Setup(kAgent, kVersion, std::string(kVersion) + " 0123abcd", client.get());

  api_client::AgentsService agents = client->Agents();
  if (op == "checkin" && rest.size() == 1) {
    std::vector<api_client::AgentTaskStatus> tasks = {{"api-call", "OK", "", Now()}};
    // The current time stands in for every timestamp, and the process id is sent as the pid.
    return Finish(agents.CheckIn(host, kAgent, static_cast<int>(getpid()), kVersion, Now(), "0123abcd", Now(), tasks));
  }
  if (op == "features" && rest.size() == 1) {
    std::vector<api_client::AgentFeature> fs = {{"api-call", "The service API test call", "Ok", "info", "", {}, Now()}};
    return Finish(agents.PublishFeatures(host, kAgent, fs));
  }
  if ((op == "startup-event" || op == "shutdown-event") && rest.size() == 1) {
    api_client::Event e;
    e.Start = Now();
    e.UUID = core::uuid::Rand();
    e.Host = host;
    e.Type = op == "startup-event" ? "Agent Startup" : "Agent Shutdown";
    e.Level = "info";
    // The startup message is formatted from kAgent and kVersion.
    e.Message = op == "startup-event" ? Sprintf("%s starting version %s", kAgent, kVersion) : "api-call stopping";
    return Finish(client->Events().Create(e));
  }
  // GetConfig returns more than a call result, and only its Result is printed.
  if (op == "get-config" && rest.size() == 1) return Finish(agents.GetConfig(host, kAgent).Result);
  if (op == "report-config" && rest.size() == 1) {
    api_client::ConfigData cfg;
    // Each element holds a value, "cmdline" as its source and a flag that is true only for the
    // token and the proxy URI.
    cfg.Elems["api-uri"] = {api_client::APIBaseURI(), "cmdline", false};
    cfg.Elems["api-token"] = {token, "cmdline", true};
    cfg.Elems["proxy-uri"] = {proxyURI, "cmdline", true};
    cfg.Elems["host-id"] = {std::to_string(host), "cmdline", false};
    return Finish(agents.ReportConfig(host, kAgent, cfg));
  }
  if (op == "queries" && rest.size() == 1) {
    std::vector<api_client::Query> qs;
    std::string line;
    while (std::getline(std::cin, line)) {
      // A line without a tab is skipped. For example, "42\tselect ?" becomes Id 42 with Digest
      // "select ?"; everything after the first tab, other tabs included, is the digest.
      size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      api_client::Query q;
      try {
        q.Id = std::stoull(line.substr(0, tab));
      } catch (...) {
        // A line whose id does not parse is skipped, not reported.
        continue;
      }
      q.Digest = line.substr(tab + 1);
      qs.push_back(std::move(q));
    }
    // BulkCreate is called even when no line was usable, with an empty list.
    return Finish(client->Queries().BulkCreate(qs));
  }
  if (op == "profile" && rest.size() == 3) {
    // rest[1] is the profile kind and rest[2] the file. The file is read whole, in binary mode,
    // and sent as the body.
    std::ifstream in(rest[2], std::ios::binary);
    if (!in) {
      std::printf("%s\n", Sprintf("error=%q", "cannot read " + rest[2]).c_str());
      Stats();
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return Finish(agents.SendProfile(host, kAgent, rest[1], ss.str()));
  }
  return Usage();
}
