/*
 * Decides whether this process may capture, from the mode, the effective uid, and for mode 2 the
 * CAP_NET_RAW bit in a status file's CapEff line. Also reads the kernel release up to its first
 * newline. The public functions pass the real euid and /proc paths to the detail versions.
 */
#include "agents/sys/sys.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/strings/strings.h"

namespace zr::agents::sys {

namespace {

bool DecodeHex(const std::string& s, std::vector<uint8_t>& out) {
  // An odd length fails, and digits of either case are accepted.
  if (s.size() % 2 != 0) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

}  // namespace

namespace detail {

bool HasPrivileges(uint8_t mode, unsigned euid, const std::string& statusPath) {
  if (mode == 0) return true;
  if (euid == 0) return true;
  if (mode != 2) return false;
  FILE* f = std::fopen(statusPath.c_str(), "r");
  if (f == nullptr) return false;
  char line[2048];
  bool result = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // The first CapEff line whose value decodes decides; lines that don't decode are skipped, and
    // if no line decodes the result is false.
    if (std::strncmp(line, "CapEff:", 7) != 0) continue;
    std::vector<uint8_t> mask;
    // For example, "0000000000002000" decodes to 8 bytes whose second-to-last is 0x20, so the bit
    // is set.
    if (!DecodeHex(std::string(platform::strings::TrimASCIISpace(line + 7)), mask)) continue;
    // Bit 13 of the mask, CAP_NET_RAW, lies in the second-to-last byte.
    result = mask.size() >= 2 && (mask[mask.size() - 2] & 0x20) != 0;
    break;
  }
  std::fclose(f);
  return result;
}

Result<std::string> ReadRelease(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Err("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  size_t nl = s.find('\n');
  // A file without a newline is returned whole.
  if (nl != std::string::npos) s.resize(nl);
  return s;
}

}  // namespace detail

bool CurrentProcessHasPrivileges(uint8_t mode) {
  return detail::HasPrivileges(mode, geteuid(), "/proc/" + std::to_string(getpid()) + "/status");
}

Result<std::string> GetOsRelease() { return detail::ReadRelease("/proc/sys/kernel/osrelease"); }

}  // namespace zr::agents::sys
