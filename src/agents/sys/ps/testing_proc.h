#pragma once
// Test support: a /proc tree of made-up processes, and a capture of the log's lines.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace zr::agents::sys::ps::fixtures {

namespace fs = std::filesystem;

// Processes are directories <root>/<pid>; processes given the same namespace name share one
// ns/net inode (hard links to one file).
class FakeProc {
 public:
  explicit FakeProc(const std::string& release = "5.10.0-8-amd64\n") {
    std::string tmpl = (fs::temp_directory_path() / "fakeproc.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    fs::create_directories(root + "/sys/kernel");
    fs::create_directories(root + "/.ns");
    Write("sys/kernel/osrelease", release);
    AddProcess(1, "default");
  }
  ~FakeProc() { fs::remove_all(root); }
  FakeProc(const FakeProc&) = delete;
  FakeProc& operator=(const FakeProc&) = delete;

  // A process in the namespace ns (empty: no ns/net file).
  void AddProcess(int pid, const std::string& ns) {
    const std::string dir = root + "/" + std::to_string(pid);
    fs::create_directories(dir + "/ns");
    fs::create_directories(dir + "/fd");
    if (ns.empty()) return;
    const std::string nsFile = root + "/.ns/" + ns;
    if (!fs::exists(nsFile)) std::ofstream(nsFile).put('\n');
    fs::create_hard_link(nsFile, dir + "/ns/net");
  }
  void Write(const std::string& rel, const std::string& content) {
    std::ofstream(root + "/" + rel, std::ios::binary) << content;
  }
  // An open descriptor fd of pid linking to target ("socket:[123]").
  void Fd(int pid, int fd, const std::string& target) {
    fs::create_symlink(target, root + "/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
  }
  // A listening socket of pid on the hex address ("0100007F:1538") with the inode, in net/tcp
  // (or net/tcp6 when the address is 32 hex digits), with its descriptor.
  void Listen(int pid, const std::string& hexAddr, int inode, int fd) {
    const bool v6 = hexAddr.find(':') == 32;
    auto& lines = tables_[pid][v6];
    lines += "   " + std::to_string(lines.size()) + ": " + hexAddr +
             " 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 " + std::to_string(inode) +
             " 1 0000000000000000 100 0 0 10 0\n";
    WriteTables(pid);
    Fd(pid, fd, "socket:[" + std::to_string(inode) + "]");
  }
  void WriteTables(int pid) {
    fs::create_directories(root + "/" + std::to_string(pid) + "/net");
    static const std::string header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    Write(std::to_string(pid) + "/net/tcp", header + tables_[pid][false]);
    Write(std::to_string(pid) + "/net/tcp6", header + tables_[pid][true]);
  }
  // An environment with HOSTNAME=host (none when empty).
  void Hostname(int pid, const std::string& host) {
    std::string env = std::string("PATH=/bin") + '\0';
    if (!host.empty()) env += "HOSTNAME=" + host + '\0';
    env += std::string("HOME=/") + '\0';
    Write(std::to_string(pid) + "/environ", env);
  }

  std::string root;

 private:
  std::map<int, std::map<bool, std::string>> tables_;
};

}  // namespace zr::agents::sys::ps::fixtures
