/*
 * Reads processes under ProcRoot and chains the results toward getBindingsPIDs. For each numeric
 * pid above 1, getProcessBindingsNS keeps processes in a namespace other than process 1's, names
 * their container from environ or cgroup, and collects the listening TCP sockets whose inodes
 * appear among the process's own descriptors. It then turns their addresses into bindings. Socket
 * tables are split into whitespace fields and filtered by field index, and addresses are decoded
 * from the kernel's hex form. A file that cannot be read gives an empty result, sometimes with a
 * log line.
 */
#include "agents/sys/ps/proc.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

#include "agents/sys/ps/state.h"
#include "core/os/os.h"
#include "log/log.h"
#include "platform/strconv/strconv.h"
#include "platform/strings/strings.h"

namespace zr::agents::sys::ps {

namespace {

// Size of the stdio buffer given to each socket table, 256 KiB.
constexpr size_t kTableBuffer = 256 * 1024;

std::string PidPath(ns_pid pid, std::string_view rest) {
  return ProcRoot() + "/" + std::to_string(pid) + "/" + std::string(rest);
}

// Splits on runs of whitespace and drops empty fields, e.g. "  a  b " gives {"a", "b"}.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    const size_t b = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) i++;
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

// Byte-wise ASCII lower-casing, so names compare without regard to case.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// nullopt when the file cannot be opened or a read sets badbit; otherwise the whole content, bytes
// as they are.
std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Odd length or any non-hex digit fails, e.g. "0aFF" gives {10, 255} while "0aF" fails.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = HexNibble(s[i]), lo = HexNibble(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// The container-id step of a cgroup file for one marker (":devices:/docker/" or
// ":devices:/lxc/"): the rest of the marked line, or a failure appended to reason.
std::optional<std::string> MarkedLine(const std::string& cg, std::string_view marker, std::string_view kind,
                                      std::string& reason) {
  const size_t at = cg.find(marker);
  // at == 0 is refused because the marker must follow the hierarchy number on its line.
  if (at == std::string::npos || at == 0) {
    reason += "/" + std::string(kind) + "/ not found";
    return std::nullopt;
  }
  // The text from the line start up to the marker must parse as a positive integer: for
  // "4:devices:/docker/abc\n" it is "4", and the result is "abc". Only the first occurrence of the
  // marker is examined.
  const size_t nl = cg.rfind('\n', at - 1);
  const size_t lineStart = nl == std::string::npos ? 0 : nl + 1;
  auto hier = platform::strconv::ParseInt(std::string_view(cg).substr(lineStart, at - lineStart), 10, 64);
  if (!hier || *hier < 1) {
    reason += std::string(kind) + " parse LN";
    return std::nullopt;
  }
  const size_t restStart = at + marker.size();
  const size_t eol = cg.find('\n', restStart);
  // A marked last line without a line feed is rejected.
  if (eol == std::string::npos) {
    reason += std::string(kind) + " parse EOL";
    return std::nullopt;
  }
  return cg.substr(restStart, eol - restStart);
}

}  // namespace

bool isHex(std::string_view text) { return HexDecode(text).has_value(); }

// stat follows the ns/net link, so processes sharing a namespace give the same inode; an
// unreadable entry or another file type gives 0, which callers treat as no namespace.
ns_inode getNetNamespaceInode(ns_pid pid) {
  struct stat st {};
  if (::stat(PidPath(pid, "ns/net").c_str(), &st) != 0) return 0;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return 0;
  return static_cast<ns_inode>(st.st_ino);
}

Result<std::string> getContainerName(ns_pid pid) {
  // internal::DefaultInode goes through S, so this may be the call that records the inode.
  if (internal::DefaultInode() == 0) return Err("no NS support");
  return containerNameFrom(ReadWhole(PidPath(pid, "environ")), ReadWhole(PidPath(pid, "cgroup")));
}

// Tries three sources in order and returns the first that fits: a 12-hex-digit HOSTNAME in
// environ, then a 64-hex-digit docker id in cgroup cut to its first 12 digits, then an lxc name.
// Each failure adds its reason, so the final error lists all three, separated by "; ".
Result<std::string> containerNameFrom(const std::optional<std::string>& environ,
                                      const std::optional<std::string>& cgroup) {
  std::string reason;
  if (const auto& env = environ; !env) {
    reason = "environ not found";
  } else {
    bool found = false;
    std::string_view rest = *env;
    // Entries are NUL-separated; only the first HOSTNAME entry counts, and an invalid one still
    // falls through to cgroup.
    while (!found) {
      const size_t nul = rest.find('\0');
      std::string_view entry = rest.substr(0, nul);
      if (entry.starts_with("HOSTNAME=")) {
        found = true;
        const std::string_view v = platform::strings::TrimASCIISpace(entry.substr(9));
        // E.g. HOSTNAME=0123456789AB gives "HN=0123456789ab".
        if (v.size() == 12 && isHex(v)) return "HN=" + Lower(v);
        reason = "invalid environ.HOSTNAME " + std::string(v);
      }
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
    if (!found) reason = "environ.HOSTNAME not found ";
  }
  reason += "; ";
  const auto& cg = cgroup;
  if (!cg) {
    reason += "cgroup not found";
    return Err(reason);
  }
  if (auto id = MarkedLine(*cg, ":devices:/docker/", "docker", reason)) {
    if (id->size() != 64) {
      reason += "docker id expected len 64: " + *id;
    } else if (!isHex(*id)) {
      reason += "docker id invalid hex: " + *id;
    } else {
      return "HN=" + Lower(id->substr(0, 12));
    }
  }
  reason += "; ";
  // The rest must be "<name>/system.slice/...", e.g. "web/system.slice/x" gives "LX=web".
  if (auto rest = MarkedLine(*cg, ":devices:/lxc/", "lxc", reason)) {
    const size_t slash = rest->find('/');
    if (slash == std::string::npos || slash == 0) {
      reason += "lxc parse no '/' suffix: " + *rest;
    } else if (std::string_view suffix = std::string_view(*rest).substr(slash);
               suffix.size() <= 13 || !suffix.starts_with("/system.slice/")) {
      reason += "lxc invalid suffix: " + *rest;
    } else {
      const std::string name(platform::strings::TrimASCIISpace(std::string_view(*rest).substr(0, slash)));
      const auto& local = internal::S().localHostNames;
      // A name holding a character of the bindings syntax, or equal to a local host name after
      // lower-casing, is refused.
      if (name.find_first_of("@=:,") == std::string::npos && !local.contains(Lower(name))) return "LX=" + name;
      reason += "lxc invalid id: " + name + " suffix: " + *rest;
    }
  }
  return Err(reason);
}

std::vector<SocketRow> readSocketsData(std::FILE* f, const std::string& path) {
  std::vector<SocketRow> rows;
  std::string header;
  std::string line;
  bool first = true;
  int lineNo = 0;
  for (;;) {
    line.clear();
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    // A last line without its line feed ends the reading unused.
    if (c == EOF) break;
    if (first) {
      header = line;
      first = false;
      continue;
    }
    lineNo++;
    std::vector<std::string> fields = Fields(platform::strings::TrimASCIISpace(line));
    if (fields.size() > 9) {
      rows.push_back(std::move(fields));
      continue;
    }
    if (fields.size() < 3 && std::all_of(fields.begin(), fields.end(), [](const std::string& x) { return x == "0"; })) {
      continue;
    }
    log::Warnf("Error parsing %s line %d [%q]->%v with header [%q]: %v", path, lineNo, line, fields, header, nullptr);
  }
  return rows;
}

std::vector<SocketRow> getSocketsData(const std::string& path) {
  // The "e" mode opens the file close-on-exec. A table that cannot be opened logs only at debug
  // level and gives no rows.
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) {
    const Error err = core::os::PathError("open", path, errno);
    log::Debugln("Warning: unable to open", path, ":", err);
    return {};
  }
  // buf outlives fclose, which stdio needs because the stream may use the buffer until it is
  // closed.
  std::unique_ptr<char[]> buf(new char[kTableBuffer]);
  std::setvbuf(f, buf.get(), _IOFBF, kTableBuffer);
  auto rows = readSocketsData(f, path);
  std::fclose(f);
  return rows;
}

// IPv4 rows come first, then IPv6; a table that cannot be opened adds nothing.
std::vector<SocketRow> GetProcessSocketData(ns_pid pid) {
  auto rows = getSocketsData(PidPath(pid, "net/tcp"));
  auto rows6 = getSocketsData(PidPath(pid, "net/tcp6"));
  rows.insert(rows.end(), std::make_move_iterator(rows6.begin()), std::make_move_iterator(rows6.end()));
  return rows;
}

// A row is kept when each wanted index exists in it and holds exactly that text; an empty want
// keeps every row. E.g. {{3, "0A"}} keeps listening rows.
std::vector<SocketRow> SelectSockets(const std::vector<SocketRow>& rows, const std::map<size_t, std::string>& want) {
  std::vector<SocketRow> out;
  for (const auto& r : rows) {
    bool ok = true;
    for (const auto& [idx, text] : want) {
      if (idx >= r.size() || r[idx] != text) {
        ok = false;
        break;
      }
    }
    if (ok) out.push_back(r);
  }
  return out;
}

std::vector<uint8_t> reverseBytes(std::vector<uint8_t> b) {
  std::reverse(b.begin(), b.end());
  return b;
}

std::optional<platform::net::IP> parseIPFromProc(std::string_view hex) {
  auto b = HexDecode(hex);
  if (!b) return std::nullopt;
  if (b->size() == 4) return platform::net::IP(reverseBytes(std::move(*b)));
  if (b->size() == 16) {
    // The kernel prints each 32-bit word in host byte order.
    for (size_t w = 0; w < 16; w += 4) std::reverse(b->begin() + w, b->begin() + w + 4);
    return platform::net::IP(std::move(*b));
  }
  return std::nullopt;
}

// Exactly one colon is allowed; the port is hex and must fit 16 bits, e.g. port text "1F90" gives
// 8080.
std::optional<platform::net::TCPAddr> parseAddrFromProc(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  auto ip = parseIPFromProc(text.substr(0, colon));
  if (!ip) return std::nullopt;
  auto port = platform::strconv::ParseUint(text.substr(colon + 1), 16, 16);
  if (!port) return std::nullopt;
  return platform::net::TCPAddr{std::move(*ip), static_cast<int>(*port)};
}

// Descriptors whose link cannot be read are skipped; names that are not numbers get key -1 and
// sort first.
std::vector<std::string> getOpenFiles(ns_pid pid) {
  const std::string dir = PidPath(pid, "fd");
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    const Error err = core::os::PathError("open", dir, errno);
    log::Warn("Error opening ", dir, ":", err);
    return {};
  }
  std::vector<std::pair<long, std::string>> entries;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    auto target = core::os::Readlink(dir + "/" + name);
    if (!target) continue;
    auto num = platform::strconv::ParseInt(name, 10, 64);
    entries.emplace_back(num ? static_cast<long>(*num) : -1, std::move(*target));
  }
  ::closedir(d);
  // Descriptor order, as Go's directory listing sorts the names.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (auto& [n, t] : entries) out.push_back(std::move(t));
  return out;
}

// A row is kept only if its inode (field 9) is linked as socket:[inode] from one of the process's
// descriptors, because a namespace's table also lists other processes' sockets. An inode that
// matches several rows, or whose address does not parse, is skipped.
std::vector<SocketRow> getListenSockets(ns_pid pid) {
  const auto listening = SelectSockets(GetProcessSocketData(pid), {{3, "0A"}});
  std::vector<SocketRow> kept;
  if (listening.empty()) return kept;
  for (const auto& target : getOpenFiles(pid)) {
    // socket:[<inode>]
    if (!target.starts_with("socket:[")) continue;
    const size_t end = target.find(']', 8);
    if (end == std::string::npos || end == 8) continue;
    const std::string inode = target.substr(8, end - 8);
    if (inode.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto matches = SelectSockets(listening, {{9, inode}});
    if (matches.empty()) continue;
    ZR_DEBUGF("GLS pid %d has %d sockets matching inode %s", pid, matches.size(), inode);
    if (matches.size() != 1) continue;
    if (auto addr = parseAddrFromProc(matches[0][1])) {
      ZR_DEBUGF("GLS pid %d socket binding for inode %s: '%s'", pid, inode, addr->String());
      kept.push_back(matches[0]);
    } else {
      ZR_DEBUGF("GLS error parsing TCP address: %v", Error("invalid address " + matches[0][1]));
    }
  }
  return kept;
}

// Null unless namespaces are supported, the pid's namespace is readable and differs from process
// 1's, a container name is found, and at least one listening address is left by sanitizedBinds.
BindingsPtr getProcessBindingsNS(ns_pid pid, bool resolve) {
  const ns_inode def = internal::DefaultInode();
  if (def == 0) return nullptr;
  const ns_inode mine = getNetNamespaceInode(pid);
  if (mine == 0 || mine == def) return nullptr;
  auto name = getContainerName(pid);
  if (!name) return nullptr;
  std::vector<std::string> binds;
  for (const auto& row : getListenSockets(pid)) {
    if (auto addr = parseAddrFromProc(row[1])) binds.push_back(addr->String());
  }
  auto clean = sanitizedBinds(binds, resolve);
  if (!clean || clean->empty()) return nullptr;
  return NewBindings(std::move(*clean), std::move(*name));
}

// Scans every all-digit directory under ProcRoot, skipping pids 0 and 1, and keeps the pids whose
// bindings Contains the wanted ones, in readdir order. An unreadable root gives no pids.
std::vector<ns_pid> getBindingsPIDs(const BindingsPtr& wanted, bool resolve) {
  std::vector<ns_pid> out;
  const std::string root = ProcRoot();
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat((root + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto pid = platform::strconv::ParseUint(name, 10, 64);
    if (!pid || *pid <= 1) continue;
    if (Contains(getProcessBindingsNS(*pid, resolve), wanted)) out.push_back(*pid);
  }
  ::closedir(d);
  return out;
}

}  // namespace zr::agents::sys::ps
