// Reads statements from standard input and prints one JSON object per statement with its digest,
// query id, verb, truncated flag and comment tags, digested as the agent digests them.
//
//   digest [--flags=0xN] [--max-digest-length=N] [--facade] [-0]
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/digest/pgsql/pgsql.h"
#include "core/digest/testing_defaults.h"
#include "core/ident/ident.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: digest [--flags=0xN] [--max-digest-length=N] [--facade] [-0]\n");
  return 2;
}

bool ParseNumber(std::string_view text, int64_t& out) {
  std::string s(text);
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 0);
  if (s.empty() || errno != 0 || *end != '\0') return false;
  out = v;
  return true;
}

void Emit(std::string& statement, uint32_t flags, bool facade) {
  namespace pg = zr::core::digest::pgsql;
  const pg::DigestResult r = facade ? pg::Digest(statement) : pg::CustomDigest(statement, flags);
  char id[17];
  std::snprintf(id, sizeof id, "%016" PRIx64, zr::core::ident::IDFromString(r.digest));
  nlohmann::ordered_json j;
  j["digest"] = std::string(r.digest);
  j["id"] = id;
  j["verb"] = r.verb;
  j["truncated"] = r.truncated;
  j["tags"] = nlohmann::ordered_json::array();
  for (const auto& t : r.tags) j["tags"].push_back({t.Name, t.Value});
  std::cout << j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  int64_t flags = 0, maxLen = 2048;
  bool nul = false, facade = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-0") {
      nul = true;
    } else if (a == "--facade") {
      facade = true;
    } else if (a.starts_with("--flags=")) {
      if (!ParseNumber(a.substr(8), flags) || flags < 0 || flags > 0xFFFFFFFFLL) return Usage();
    } else if (a.starts_with("--max-digest-length=")) {
      if (!ParseNumber(a.substr(20), maxLen)) return Usage();
    } else {
      return Usage();
    }
  }
  zr::core::digest::fixtures::ApplyAgentDefaults(maxLen);
  std::ios::sync_with_stdio(false);
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const char sep = nul ? '\0' : '\n';
  size_t start = 0;
  while (start < input.size()) {
    size_t stop = input.find(sep, start);
    if (stop == std::string::npos) stop = input.size();
    std::string statement = input.substr(start, stop - start);
    Emit(statement, static_cast<uint32_t>(flags), facade);
    start = stop + 1;
  }
  return 0;
}
