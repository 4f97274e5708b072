// Reads statements from standard input and prints one JSON object per statement with its digest,
// query id, verb, truncated flag and comment tags, digested as the agent digests them.
//
//   digest [--flags=0xN] [--max-digest-length=N] [--facade] [-0]
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <span>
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

// Streams j to stdout; invalid UTF-8 in a digest prints as U+FFFD.
void Print(const nlohmann::ordered_json& j) {
  nlohmann::detail::serializer<nlohmann::ordered_json> out(nlohmann::detail::output_adapter<char>(std::cout), ' ',
                                                           nlohmann::ordered_json::error_handler_t::replace);
  out.dump(j, false, false, 0);
}

// Digests input[start, stop) in place and prints its object. The digest is held once: the last
// statement's buffer becomes the JSON string itself, and the object is streamed, not built.
void Emit(std::string& input, size_t start, size_t stop, uint32_t flags, bool facade) {
  namespace pg = zr::core::digest::pgsql;
  const std::span<char> statement(input.data() + start, stop - start);
  const pg::DigestResult r = facade ? pg::Digest(statement) : pg::CustomDigest(statement, flags);
  char id[17];
  std::snprintf(id, sizeof id, "%016" PRIx64, zr::core::ident::IDFromString(r.digest));
  nlohmann::ordered_json rest;
  rest["id"] = id;
  rest["verb"] = r.verb;
  rest["truncated"] = r.truncated;
  rest["tags"] = nlohmann::ordered_json::array();
  for (const auto& t : r.tags) rest["tags"].push_back({t.Name, t.Value});
  nlohmann::ordered_json digest;
  if (stop == input.size() && r.digest.data() == input.data() + start) {
    input.resize(start + r.digest.size());
    input.erase(0, start);
    digest = std::move(input);
  } else {
    digest = std::string(r.digest);
  }
  std::cout << "{\"digest\":";
  Print(digest);
  const std::string tail = rest.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::cout << ',' << std::string_view(tail).substr(1) << '\n';
}

// All of standard input, read into a buffer sized from the file where stdin is one.
std::string ReadAll() {
  std::string input;
  struct stat st {};
  if (fstat(0, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) input.reserve(static_cast<size_t>(st.st_size));
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.append(chunk, static_cast<size_t>(n));
  }
  return input;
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
  std::string input = ReadAll();
  const char sep = nul ? '\0' : '\n';
  size_t start = 0;
  while (start < input.size()) {
    size_t stop = input.find(sep, start);
    if (stop == std::string::npos) stop = input.size();
    const bool last = stop == input.size();
    Emit(input, start, stop, static_cast<uint32_t>(flags), facade);
    if (last) break;
    start = stop + 1;
  }
  return 0;
}
