// The configuration step's parsers of outside text: the per-host configuration (the service's JSON
// reply applied to the driver's options under the source "api"), binding-add-interfaces,
// debug-queries and the profiling option. Any bytes give values, refusals or WARN lines, never a
// crash, a throw or a broken rule: a per-host value never beats the command line nor sets a local
// path, a secret never shows, every bind is well formed, no identifier is 0, no period is below 1s.
//
// The first byte picks the parser: 'j' the per-host JSON reply, 'i' (or 'I' without IPv6)
// binding-add-interfaces, 'd' debug-queries, 'p' profiling; the rest is the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "agents/common/common.h"
#include "agents/prof/prof.h"
#include "agents/proto/tcp/sniffer/devices.h"
#include "agents/snifferagent/snifferagent.h"
#include "api-client/records_json.h"
#include "api-client/services.h"
#include "log/log.h"
#include "platform/net/ip.h"

namespace {

using namespace zr;
namespace sa = agents::snifferagent;
namespace sniffer = agents::proto::tcp::sniffer;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Discard : log::Destination {
  Result<std::size_t> Write(std::string_view bytes) override { return bytes.size(); }
};

platform::net::IPNet Net(const char* ip, int len) { return {*platform::net::ParseIP(ip), len}; }

// Lines are formatted but go nowhere; the interfaces are a fixed table, the same on every machine.
bool Setup() {
  log::OutputLogger().SetOutput(std::make_shared<Discard>(), 0);
  sniffer::detail::NetEnv e = sniffer::detail::SystemNetEnv();
  e.interfaces = [] {
    using platform::net::Interface;
    return Result<std::vector<Interface>>(std::vector<Interface>{
        {1, "lo", platform::net::FlagUp | platform::net::FlagLoopback, {Net("127.0.0.1", 8), Net("::1", 128)}},
        {2, "eth0", platform::net::FlagUp, {Net("10.0.0.5", 24), Net("fe80::1", 64), Net("2001:db8::5", 64)}},
        {3, "eth1", platform::net::FlagUp, {Net("10.0.0.5", 24), Net("192.168.1.9", 24)}},
        {4, "v6only", platform::net::FlagUp, {Net("2001:db8::9", 64)}},
    });
  };
  e.addrs = [](const platform::net::Interface& i) -> Result<std::vector<platform::net::IPNet>> { return i.Addrs; };
  sniffer::detail::SetNetEnvForTest(e);
  return true;
}

void Ifaces(const std::string& text, bool ipv6) {
  std::set<std::string> seen;
  for (const std::string& bind : sa::parseIfaceBinding(text, ipv6)) {
    Check(seen.insert(bind).second);
    const auto colon = bind.rfind(':');
    Check(colon != std::string::npos && colon > 0);
    const std::string host = bind.substr(0, colon), port = bind.substr(colon + 1);
    // The port as written: decimal digits, leading zeros kept.
    Check(!port.empty() && port.find_first_not_of("0123456789") == std::string::npos);
    const std::string digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
    Check(digits.size() <= 5);
    const unsigned long p = digits.empty() ? 0 : std::stoul(digits);
    Check(p >= 1 && p <= 65534);
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    const std::string ip = bracketed ? host.substr(1, host.size() - 2) : host;
    Check(bracketed == (ip.find(':') != std::string::npos));
    Check(ipv6 || !bracketed);
    Check(platform::net::ParseIP(ip).has_value());
  }
}

// Every part of decimal digits alone whose value fits and is not 0 is an identifier, however many
// leading zeros it has.
void DebugQueries(const std::string& text) {
  const auto ids = sa::parseDebugQueries(text);
  for (const auto& [id, on] : ids) Check(id != 0 && on);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(" ,", start);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + start, end - start);
    if (!part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos) {
      part.remove_prefix(std::min(part.find_first_not_of('0'), part.size()));
      uint64_t v = 0;
      bool fits = part.size() <= 20;
      for (char c : part) fits = fits && !__builtin_mul_overflow(v, 10, &v) && !__builtin_add_overflow(v, c - '0', &v);
      if (fits && v != 0) Check(ids.contains(v));
    }
    start = end + 1;
  }
}

void Profiling(const std::string& text) {
  auto o = agents::prof::ParseOption(text);
  if (!o) return;
  Check(o->period >= agents::prof::kMinPeriod);
  bool known = false;
  for (const char* k : agents::prof::kKinds) known = known || o->kind == k;
  Check(known);
}

void PerHost(std::string_view reply) {
  const auto doc = nlohmann::json::parse(reply, nullptr, false);
  if (doc.is_discarded()) return;
  std::map<std::string, std::string> values;
  if (!api_client::DecodeTextMap(doc, values)) return;

  config::Config cfg(config::Template{"zr-pgsql-query", "1.8.429", "", "", "ZR", "", ""});
  cfg.Init();
  sa::Options o;
  config::StringChoose ipv6 = config::NewStringChoose("auto", {"false", "true"});
  std::string agentName = "zr-pgsql-metrics";
  bool autolimit = true;
  uint64_t tagLevel = 0;
  sa::RegisterOptions(cfg, o, sa::ExternalVars{&ipv6, &agentName, &autolimit, &tagLevel});
  Check(cfg.Parse({"-max-conn=77", "-api-token=Tk9secret"}).has_value());

  sa::DropLocalOnlyOptions(values);
  for (const char* local :
       {"pcap-helper", "dump-file", "query-log", "log-dir", "lock-dir", "run-dir", "metrics-agent-name"}) {
    Check(!values.contains(local));
  }
  cfg.SetMultipleWithSource(config::kSourceAPI, values);
  Check(o.max_conn == 77 && o.api_token == "Tk9secret");
  Check(o.pcap_helper.empty() && o.dump_file.empty() && o.run_dir == "/var/run/zorvane" &&
        o.log_dir == "/var/log/zorvane/" && o.lock_dir == "/var/lock/zorvane" && agentName == "zr-pgsql-metrics");

  // What the step does with the values next.
  (void)sa::CheckLimits(o);
  (void)agents::common::ReplacePathPartSlice(o.aggr_uri.Values(), "{RUNDIR}", o.run_dir);
  Ifaces(o.binding_add_interfaces, !ipv6.Is("false"));
  DebugQueries(o.debug_queries);
  Profiling(o.profiling);
  (void)sa::RedactURI(o.api_uri);
  // The configuration report and the help texts never show a secret.
  const auto current = cfg.CurrentConfig();
  for (const char* secret : {"api-token", "proxy-uri"}) {
    auto it = current.find(secret);
    Check(it != current.end() && it->second.Sensitive);
  }
  Check(cfg.UsageText(true).find("Tk9secret") == std::string::npos);
  auto report = api_client::Marshal(api_client::MaskConfig(api_client::ConfigDataOf(current)));
  Check(report.has_value() && report->find("Tk9secret") == std::string::npos);
  const auto sent = nlohmann::json::parse(*report, nullptr, false);
  Check(!sent.is_discarded());
  for (const char* secret : {"api-token", "proxy-uri"}) {
    const auto& v = sent["Elems"][secret]["value"];
    Check(v.is_string() && (v == "" || v == "secret"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = Setup();
  (void)ready;
  if (size < 1 || size > 8192) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0]) {
    case 'j': PerHost(text); break;
    case 'i': Ifaces(text, true); break;
    case 'I': Ifaces(text, false); break;
    case 'd': DebugQueries(text); break;
    case 'p': Profiling(text); break;
    default: break;
  }
  return 0;
}
