#pragma once
// Test helpers: the python3 HTTPS fake of the service with a client pointed at it, and the Go
// reader of tests/tools/api-json that decodes what the fake recorded as the service would.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api-client/client.h"
#include "platform/http/testing_fake.h"
#include "testing/child.h"
#include "testing/env.h"
#include "wirenet/netsetup.h"

namespace zr::api_client::testing {

using platform::http::testing::FakeService;
using platform::http::testing::TempDir;

// A fake service on 127.0.0.1 trusted through the test CA, and a client of it.
class Service {
 public:
  Service() {
    ok_ = platform::http::testing::Certs::Get().ok;
    env_ = std::make_unique<zr::testing::ScopedEnv>(std::map<std::string, std::optional<std::string>>{
        {"SSL_CERT_FILE", platform::http::testing::Certs::Get().ca}, {"SSL_CERT_DIR", "/nonexistent"}});
    ok_ = ok_ && wirenet::NetSetup("", false, false).has_value() && fake_.Port() > 0;
    SetAPIBaseURI(fake_.Base());
    client_ = NewClient("tok-123");
  }
  bool Ok() const { return ok_; }
  FakeService& Fake() { return fake_; }
  Client* client() { return client_.get(); }

 private:
  bool ok_ = false;
  std::unique_ptr<zr::testing::ScopedEnv> env_;
  FakeService fake_;
  std::shared_ptr<Client> client_;
};

// The Go reader, built once per test program; absent when Go is not installed.
class GoReader {
 public:
  static GoReader& Get() {
    static GoReader* r = new GoReader();
    return *r;
  }
  bool Available() const { return !bin_.empty(); }
  // "ok", or why Go's service side refuses the body of method and path.
  std::string Check(const std::string& method, const std::string& path, const std::string& body) {
    const std::string file = dir_.File("body.json");
    std::ofstream(file, std::ios::binary) << body;
    auto r = zr::testing::Run({bin_, "check", method, path, file}, zr::testing::EnvWith({}));
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

 private:
  GoReader() {
    if (system("command -v go >/dev/null 2>&1") != 0) return;
    const std::string bin = dir_.File("api-json");
    // The build directory's Go cache is shared by the test programs (Go's cache is safe for that).
    const std::string cache = std::string(ZR_BINARY_DIR) + "/tests/tools/api-json/go";
    const std::string cmd = "cd " + std::string(ZR_SOURCE_DIR) + "/tests/tools/api-json && GOCACHE=" + cache +
                            "/cache GOPATH=" + cache + "/path GOFLAGS=-mod=mod GOPROXY=off GOTOOLCHAIN=local" +
                            " go build -o " + bin + " . >" + dir_.Path() + "/build.log 2>&1";
    if (system(cmd.c_str()) == 0) bin_ = bin;
  }
  TempDir dir_;
  std::string bin_;
};

}  // namespace zr::api_client::testing
