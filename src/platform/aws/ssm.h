#pragma once
// A small AWS Systems Manager client: the one operation the agent needs, GetParametersByPath,
// sent as the service's JSON protocol over libcurl and signed with libcurl's SigV4 signer.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/aws/config.h"
#include "platform/error.h"

namespace zr::platform::aws::ssm {

struct Parameter {
  std::optional<std::string> Name;
  std::optional<std::string> Value;
};

struct GetParametersByPathInput {
  std::string Path{};
  bool WithDecryption = false;
  bool Recursive = false;
  std::string NextToken{};  // empty: the first page
};

struct GetParametersByPathOutput {
  // An entry the service sent as null stays an empty optional.
  std::vector<std::optional<Parameter>> Parameters;
  std::string NextToken;
};

class Client {
 public:
  // endpoint: base URL, such as https://ssm.eu-west-1.amazonaws.com or a local stand-in.
  Client(Config cfg, std::string endpoint);
  // The client of cfg's region at the standard endpoint (EndpointURL of "ssm").
  static Client NewFromConfig(Config cfg);

  // An empty result (no error) means the service answered with an empty body.
  // Errors never carry the secret key or the session token.
  Result<std::optional<GetParametersByPathOutput>> GetParametersByPath(const GetParametersByPathInput& in) const;

  const std::string& Endpoint() const { return endpoint_; }

 private:
  Config cfg_;
  std::string endpoint_;
  std::chrono::seconds connect_timeout_{10};
  std::chrono::seconds timeout_{60};
};

}  // namespace zr::platform::aws::ssm
