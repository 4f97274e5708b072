#pragma once
// Reading processes from /proc: network namespace inodes, container names, the TCP socket tables
// and open descriptors, and from them the server addresses a process listens on. Every unreadable
// file is an absent result (no name, no rows, inode 0), never a failure of the caller.
//
// The /proc root is a package setting so that tests can run over a tree of their own.
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/sys/ps/bindings.h"
#include "platform/error.h"
#include "platform/net/ip.h"

namespace zr::agents::sys::ps {

using ns_inode = uint64_t;
using ns_pid = uint64_t;

// The whitespace-separated fields of one line of net/tcp or net/tcp6 with more than 9 fields:
// 1 local address, 3 state ("0A" listening), 9 inode.
using SocketRow = std::vector<std::string>;

// The /proc directory every reader uses ("/proc" unless a test changed it).
std::string ProcRoot();

ns_inode getNetNamespaceInode(ns_pid pid);
// "HN=<12 lower-case hex digits>" or "LX=<name>", or an error whose text tells why not.
Result<std::string> getContainerName(ns_pid pid);
// The same from the contents of a process's environ and cgroup files (none: unreadable).
Result<std::string> containerNameFrom(const std::optional<std::string>& environ,
                                      const std::optional<std::string>& cgroup);

std::vector<SocketRow> getSocketsData(const std::string& path);
// The rows of an open table; path only names it in log lines.
std::vector<SocketRow> readSocketsData(std::FILE* f, const std::string& path);
std::vector<SocketRow> GetProcessSocketData(ns_pid pid);
std::vector<SocketRow> SelectSockets(const std::vector<SocketRow>& rows, const std::map<size_t, std::string>& want);
std::optional<platform::net::TCPAddr> parseAddrFromProc(std::string_view text);
std::optional<platform::net::IP> parseIPFromProc(std::string_view hex);
std::vector<uint8_t> reverseBytes(std::vector<uint8_t> b);
std::vector<std::string> getOpenFiles(ns_pid pid);
std::vector<SocketRow> getListenSockets(ns_pid pid);

BindingsPtr getProcessBindingsNS(ns_pid pid, bool resolve);
std::vector<ns_pid> getBindingsPIDs(const BindingsPtr& wanted, bool resolve);

// Whether text decodes as hexadecimal bytes (an even number of hex digits).
bool isHex(std::string_view text);

}  // namespace zr::agents::sys::ps
