// /proc files are read from processes the agent does not control (a container's environ and
// cgroup) and from the kernel (socket tables, io counters): every parser must take any bytes.
// The first byte chooses the parser; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "agents/sys/ps/proc.h"
#include "agents/sys/ps/stats.h"
#include "log/log.h"

namespace {

std::FILE* Open(const std::string& s) {
  // fmemopen refuses an empty buffer.
  if (s.empty()) return std::fopen("/dev/null", "r");
  return fmemopen(const_cast<char*>(s.data()), s.size(), "r");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zr::agents::sys::ps;
  static const bool quiet = (zr::log::SetLevel(zr::log::DISABLED), true);
  (void)quiet;
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      std::FILE* f = Open(body);
      for (const auto& row : readSocketsData(f, "fuzz")) {
        if (row.size() <= 9) std::abort();
        if (auto a = parseAddrFromProc(row[1])) {
          if (a->Port < 0 || a->Port > 65535 || (a->IP.Len() != 4 && a->IP.Len() != 16)) std::abort();
        }
      }
      std::fclose(f);
      break;
    }
    case 1: {
      std::FILE* f = Open(body);
      (void)parseIOstats(f);
      std::fclose(f);
      break;
    }
    case 2: {
      // environ and cgroup split at the first 0xFF byte.
      const size_t cut = body.find('\xff');
      const std::optional<std::string> env = body.substr(0, cut);
      const std::optional<std::string> cg =
          cut == std::string::npos ? std::nullopt : std::optional(body.substr(cut + 1));
      auto name = containerNameFrom(env, cg);
      if (name && !(name->starts_with("HN=") || name->starts_with("LX="))) std::abort();
      break;
    }
    default:
      if (auto a = parseAddrFromProc(body)) {
        if (a->Port > 65535) std::abort();
      }
      (void)parseIPFromProc(body);
      break;
  }
  return 0;
}
