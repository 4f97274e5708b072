#pragma once
// Test helpers: certificates made with the openssl command at test start, and the python3 HTTP(S)
// fake of the service (testdata/fake_service.py) with its scripted answers and recorded requests.
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/child.h"
#include "testing/temp_dir.h"

namespace zr::platform::http::testing {

using ::zr::testing::TempDir;

// A test CA; a server certificate for 127.0.0.1 and localhost signed by it; one for another name
// signed by it; a self-signed one for a wrong name; a rehashed directory holding the CA.
struct Certs {
  TempDir dir;
  std::string ca, server, serverKey, other, otherKey, self, selfKey, hashedDir;
  bool ok = false;

  static const Certs& Get() {
    static Certs* c = [] {
      auto* c = new Certs;
      c->Make();
      return c;
    }();
    return *c;
  }

 private:
  void Make() {
    const std::string d = dir.Path();
    ca = d + "/ca.crt";
    server = d + "/srv.crt";
    serverKey = d + "/srv.key";
    other = d + "/other.crt";
    otherKey = d + "/other.key";
    self = d + "/self.crt";
    selfKey = d + "/self.key";
    hashedDir = d + "/hashed";
    std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::ostringstream s;
    s << "set -e; cd " << d << "; exec >log.txt 2>&1\n"
      << "openssl req -x509 " << key << " -keyout ca.key -out ca.crt -days 3 -subj '/CN=zr test CA'"
      << " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign\n";
    auto leaf = [&](const std::string& name, const std::string& san) {
      s << "openssl req " << key << " -keyout " << name << ".key -out " << name << ".csr -subj '/CN=" << name << "'\n"
        << "printf 'subjectAltName=" << san << "\\nbasicConstraints=CA:FALSE\\n' > " << name << ".ext\n"
        << "openssl x509 -req -in " << name << ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 3 -out " << name
        << ".crt -extfile " << name << ".ext\n";
    };
    leaf("srv", "IP:127.0.0.1,DNS:localhost");
    leaf("other", "DNS:other.example");
    s << "openssl req -x509 " << key << " -keyout self.key -out self.crt -days 3 -subj '/CN=wrong.example'"
      << " -addext subjectAltName=DNS:wrong.example\n"
      << "mkdir hashed; cp ca.crt hashed/; openssl rehash hashed\n";
    auto r = zr::testing::Run({"/bin/sh", "-c", s.str()}, zr::testing::EnvWith({}));
    ok = r.exit_status == 0;
  }
};

// One fake service process on 127.0.0.1.
class FakeService {
 public:
  // tls: serve HTTPS with the certificate (default: the server certificate of Certs).
  explicit FakeService(bool tls = true, std::string cert = "", std::string key = "") {
    const Certs& c = Certs::Get();
    if (cert.empty()) {
      cert = c.server;
      key = c.serverKey;
    }
    record_ = dir_.File("record.jsonl");
    script_ = dir_.File("script.json");
    Script(nlohmann::json::object());
    std::vector<std::string> argv = {
        "/usr/bin/python3", std::string(ZR_SOURCE_DIR) + "/src/platform/http/testdata/fake_service.py",
        "--record",         record_,
        "--script",         script_};
    if (tls) {
      argv.insert(argv.end(), {"--cert", cert, "--key", key});
    }
    child_ = std::make_unique<zr::testing::Child>(argv, zr::testing::EnvWith({}));
    auto line = child_->ReadLine(std::chrono::seconds(30));
    port_ = line ? std::atoi(line->c_str()) : 0;
    scheme_ = tls ? "https" : "http";
  }
  int Port() const { return port_; }
  std::string Base(const std::string& host = "127.0.0.1") const {
    return scheme_ + "://" + host + ":" + std::to_string(port_);
  }
  // Replaces the scripted answers (read again for every request).
  void Script(const nlohmann::json& s) {
    std::ofstream(script_ + ".tmp") << s.dump();
    std::filesystem::rename(script_ + ".tmp", script_);
  }
  // One rule answering every path.
  void Answer(nlohmann::json rule) {
    if (!rule.contains("path")) rule["path"] = "";
    Script({{"rules", nlohmann::json::array({rule})}});
  }
  // The next request announced (a script with "announce": true) as "<method> <path>"; nullopt when
  // none came within the limit.
  std::optional<std::string> NextAnnounced(std::chrono::seconds limit) { return child_->ReadLine(limit); }
  // Ends the fake at once: its connections close, whatever they were stalling.
  void Stop() { child_.reset(); }
  // Every request recorded so far.
  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }
  static std::string Body(const nlohmann::json& rec) {
    static const std::string k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in = rec.value("body", ""), out;
    int val = 0, bits = -8;
    for (char c : in) {
      size_t p = k.find(c);
      if (p == std::string::npos) break;
      val = (val << 6) + static_cast<int>(p);
      bits += 6;
      if (bits >= 0) {
        out += static_cast<char>((val >> bits) & 0xff);
        bits -= 8;
      }
    }
    return out;
  }
  static std::string HeaderOf(const nlohmann::json& rec, const std::string& name) {
    for (const auto& h : rec["headers"]) {
      std::string k = h[0];
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return h[1];
    }
    return "";
  }
  static bool HasHeader(const nlohmann::json& rec, const std::string& name) {
    for (const auto& h : rec["headers"]) {
      std::string k = h[0];
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
    }
    return false;
  }

 private:
  TempDir dir_;
  std::string record_, script_, scheme_;
  std::unique_ptr<zr::testing::Child> child_;
  int port_ = 0;
};

}  // namespace zr::platform::http::testing
