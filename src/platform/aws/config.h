#pragma once
// The AWS settings a client needs (region, credentials, endpoint), found the standard way: the
// AWS_* environment variables first, then the shared credentials and config files of the profile.
#include <string>

#include "platform/error.h"

namespace zr::platform::aws {

// Never printed or logged: the secret key and the session token must not reach any text.
struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
};

struct Config {
  std::string Region;
  Credentials Creds;
  // Profile the files were read for ("default" unless AWS_PROFILE names another).
  std::string Profile;
};

// Region: AWS_REGION, AWS_DEFAULT_REGION, then "region" of the profile in the config file.
// Credentials: AWS_ACCESS_KEY_ID with AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN), then the
// profile in the credentials file (AWS_SHARED_CREDENTIALS_FILE, ~/.aws/credentials), then the
// profile in the config file (AWS_CONFIG_FILE, ~/.aws/config). A missing region or missing
// credentials is an error.
Result<Config> LoadDefaultConfig();

// Base URL of a service's endpoint: AWS_ENDPOINT_URL_<SERVICE> (upper case), then
// AWS_ENDPOINT_URL, then the service's public regional endpoint over HTTPS.
std::string EndpointURL(std::string_view service, std::string_view region);

}  // namespace zr::platform::aws
