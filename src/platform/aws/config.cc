/*
 * Finds a region and credentials for one profile from the AWS_* environment variables and the
 * INI-style shared files, and builds a service's endpoint URL from the environment.
 * LoadDefaultConfig settles the profile first and reads its config-file section once. That section
 * serves both as the region fallback and as the last source of credentials. Every call rereads the
 * environment and the files.
 */
#include "platform/aws/config.h"

#include <cstdlib>
#include <fstream>
#include <map>

#include "platform/strings/strings.h"

namespace zr::platform::aws {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and one set to the empty string both read as empty, so an empty AWS_PROFILE
  // falls back to "default".
  return v ? std::string(v) : std::string();
}

// The blanks around names and values; \r is the end of a CRLF line.
constexpr std::string_view kBlanks = " \t\r";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // ASCII only; other bytes, including UTF-8, pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

using Section = std::map<std::string, std::string>;

// One section of an INI-style shared file; "[name]" heads a section, "key = value" fills it,
// indented lines continue a nested property and are not needed here. A missing file is empty.
Section ReadSection(const std::string& path, std::string_view want1, std::string_view want2) {
  Section out;
  std::ifstream in(path);
  if (!in) return out;
  std::string line;
  bool in_section = false;
  bool found = false;
  while (std::getline(in, line)) {
    // Checked on the raw line, before trimming: an indented line such as "
    // max_concurrent_requests = 4" under "s3 =" is skipped whole, while "s3 =" itself becomes key
    // "s3" with an empty value.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) continue;
    std::string_view l = strings::Trim(line, kBlanks);
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    if (l.front() == '[') {
      const size_t close = l.find(']');
      // Without a closing bracket the name runs to the end of the line; "[profile ops]" gives
      // "profile ops".
      const std::string_view name =
          strings::Trim(l.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1), kBlanks);
      // The first matching section is used; a repeated one adds nothing.
      in_section = !found && (name == want1 || (!want2.empty() && name == want2));
      // Once set, found keeps later headers out. With want1 "profile default" and want2 "default",
      // a file with "[default]" followed by "[profile default]" is read only from the first.
      found = found || in_section;
      continue;
    }
    if (!in_section) continue;
    const size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    // Keys are lower-cased and values keep their case; emplace keeps the first value of a key
    // repeated within the section.
    out.emplace(Lower(strings::Trim(l.substr(0, eq), kBlanks)), std::string(strings::Trim(l.substr(eq + 1), kBlanks)));
  }
  return out;
}

std::string Home() { return Env("HOME"); }

std::string CredentialsFile() {
  std::string p = Env("AWS_SHARED_CREDENTIALS_FILE");
  return p.empty() ? Home() + "/.aws/credentials" : p;
}

std::string ConfigFile() {
  std::string p = Env("AWS_CONFIG_FILE");
  return p.empty() ? Home() + "/.aws/config" : p;
}

bool FromSection(const Section& s, Credentials& c) {
  auto id = s.find("aws_access_key_id");
  auto secret = s.find("aws_secret_access_key");
  if (id == s.end() || secret == s.end() || id->second.empty() || secret->second.empty()) return false;
  c.AccessKeyID = id->second;
  c.SecretAccessKey = secret->second;
  auto token = s.find("aws_session_token");
  c.SessionToken = token == s.end() ? std::string() : token->second;
  return true;
}

}  // namespace

Result<Config> LoadDefaultConfig() {
  Config cfg;
  cfg.Profile = Env("AWS_PROFILE");
  if (cfg.Profile.empty()) cfg.Profile = "default";
  // The config file heads named profiles "[profile name]"; the default may be "[default]".
  const std::string config_section = "profile " + cfg.Profile;
  const Section conf = ReadSection(ConfigFile(), config_section, cfg.Profile == "default" ? "default" : "");

  cfg.Region = Env("AWS_REGION");
  if (cfg.Region.empty()) cfg.Region = Env("AWS_DEFAULT_REGION");
  if (cfg.Region.empty()) {
    auto it = conf.find("region");
    if (it != conf.end()) cfg.Region = it->second;
  }
  // The region is checked before any credentials are looked for, so a missing region fails even
  // when keys are set.
  if (cfg.Region.empty()) return Err("an AWS region is required, but was not found");

  cfg.Creds.AccessKeyID = Env("AWS_ACCESS_KEY_ID");
  cfg.Creds.SecretAccessKey = Env("AWS_SECRET_ACCESS_KEY");
  if (!cfg.Creds.AccessKeyID.empty() && !cfg.Creds.SecretAccessKey.empty()) {
    cfg.Creds.SessionToken = Env("AWS_SESSION_TOKEN");
    return cfg;
  }
  // Drops a half pair, such as a key id set without its secret, so no environment value mixes with
  // a file's credentials.
  cfg.Creds = {};
  // The credentials file heads a profile as plain "[name]", so it is searched without the "profile
  // " prefix.
  if (FromSection(ReadSection(CredentialsFile(), cfg.Profile, ""), cfg.Creds)) return cfg;
  if (FromSection(conf, cfg.Creds)) return cfg;
  return Err("failed to retrieve credentials: no AWS credentials in the environment or the shared files for profile " +
             cfg.Profile);
}

std::string EndpointURL(std::string_view service, std::string_view region) {
  std::string var = "AWS_ENDPOINT_URL_";
  for (char c : service) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Service "ssm" reads AWS_ENDPOINT_URL_SSM; '-' and space become '_', and other characters
    // pass as they are.
    if (c == '-' || c == ' ') c = '_';
    var.push_back(c);
  }
  std::string url = Env(var.c_str());
  if (url.empty()) url = Env("AWS_ENDPOINT_URL");
  if (!url.empty()) return url;
  const std::string_view domain = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  return "https://" + std::string(service) + "." + std::string(region) + "." + std::string(domain);
}

}  // namespace zr::platform::aws
