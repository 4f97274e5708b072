#pragma once
// Test fixture: the fake Systems Manager endpoint (platform/aws/testdata/fake_ssm.py) on
// 127.0.0.1, checking SigV4 signatures with botocore. Include only from tests (ZR_SOURCE_DIR).
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/child.h"

namespace zr::testing {

class FakeSsm {
 public:
  struct Options {
    std::string access_key = "AKIDFAKE";
    std::string secret = "fake-secret-key";
    std::string token{};
    std::string region = "eu-west-1";
    // {"<path>": [[{"Name": ..., "Value": ...}, ...], <page 2>, ...]}
    std::string store_json = "{}";
    // The NextToken rule: "store", or a hostile "endless", "alternate" or "same" (fake_ssm.py).
    std::string paging = "store";
  };

  explicit FakeSsm(const Options& o) {
    std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/fake_ssm.XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    std::ofstream(dir_ + "/store.json") << o.store_json;
    std::vector<std::string> argv = {"/usr/bin/python3", ZR_SOURCE_DIR "/src/platform/aws/testdata/fake_ssm.py",
                                     "--access-key",     o.access_key,
                                     "--secret",         o.secret,
                                     "--region",         o.region,
                                     "--store",          dir_ + "/store.json",
                                     "--requests",       dir_ + "/requests.jsonl",
                                     "--paging",         o.paging};
    if (!o.token.empty()) {
      argv.push_back("--token");
      argv.push_back(o.token);
    }
    child_ = std::make_unique<Child>(argv, EnvWith({}));
    auto port = child_->ReadLine();
    if (!port || port->empty()) throw std::runtime_error("fake SSM endpoint did not start");
    endpoint_ = "http://127.0.0.1:" + *port;
  }

  ~FakeSsm() {
    child_.reset();
    unlink((dir_ + "/store.json").c_str());
    unlink((dir_ + "/requests.jsonl").c_str());
    rmdir(dir_.c_str());
  }

  const std::string& Endpoint() const { return endpoint_; }

  // The accepted requests' JSON bodies (keys sorted), in order.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::string dir_;
  std::string endpoint_;
  std::unique_ptr<Child> child_;
};

}  // namespace zr::testing
