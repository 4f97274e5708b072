/*
 * Tests LoadDefaultConfig and EndpointURL against a private HOME. For each test the fixture makes
 * a temporary directory with an .aws subdirectory, and Write puts the shared files in it. Env
 * builds the variable set that testing::ScopedEnv applies for one scope. Each test checks one step
 * of the lookup order, from the environment through the credentials file to the config file.
 */
#include "platform/aws/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "testing/env.h"

namespace zr::platform::aws {
namespace {

using Vars = std::map<std::string, std::optional<std::string>>;

class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the buffer holds the real path afterwards.
    char tmpl[] = "/tmp/aws_cfg.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(mkdir((dir_ + "/.aws").c_str(), 0700), 0);
  }
  void TearDown() override {
    // Removes only the files these tests write; rmdir of a directory that still holds anything
    // else fails and leaves it behind.
    unlink((dir_ + "/.aws/credentials").c_str());
    unlink((dir_ + "/.aws/config").c_str());
    rmdir((dir_ + "/.aws").c_str());
    rmdir(dir_.c_str());
  }
  // Every AWS variable is cleared, HOME points at the test directory, then `vars` apply.
  Vars Env(Vars vars) const {
    Vars base = {{"AWS_ACCESS_KEY_ID", std::nullopt},
                 {"AWS_SECRET_ACCESS_KEY", std::nullopt},
                 {"AWS_SESSION_TOKEN", std::nullopt},
                 {"AWS_REGION", std::nullopt},
                 {"AWS_DEFAULT_REGION", std::nullopt},
                 {"AWS_PROFILE", std::nullopt},
                 {"AWS_CONFIG_FILE", std::nullopt},
                 {"AWS_SHARED_CREDENTIALS_FILE", std::nullopt},
                 {"AWS_ENDPOINT_URL", std::nullopt},
                 {"AWS_ENDPOINT_URL_SSM", std::nullopt},
                 {"HOME", dir_}};
    // Entries of vars overwrite the defaults, so a test may also reset HOME, as the named-files
    // test does.
    for (auto& [k, v] : vars) base[k] = v;
    return base;
  }
  // Writes ~/.aws/<name>.
  void Write(const std::string& name, const std::string& text) const { std::ofstream(dir_ + "/.aws/" + name) << text; }
  std::string dir_;
};

TEST_F(LoadConfigTest, EnvironmentComesFirst) {
  Write("credentials", "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = filesecret\n");
  Write("config", "[default]\nregion = us-west-2\n");
  testing::ScopedEnv env(Env({{"AWS_ACCESS_KEY_ID", "ENVKEY"},
                              {"AWS_SECRET_ACCESS_KEY", "envsecret"},
                              {"AWS_SESSION_TOKEN", "envtoken"},
                              {"AWS_REGION", "eu-central-1"},
                              {"AWS_DEFAULT_REGION", "ap-south-1"}}));
  auto cfg = LoadDefaultConfig();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  // AWS_REGION wins over AWS_DEFAULT_REGION, and both win over the file's us-west-2; the
  // environment's key pair wins over FILEKEY.
  EXPECT_EQ(cfg->Region, "eu-central-1");
  EXPECT_EQ(cfg->Creds.AccessKeyID, "ENVKEY");
  EXPECT_EQ(cfg->Creds.SecretAccessKey, "envsecret");
  EXPECT_EQ(cfg->Creds.SessionToken, "envtoken");
}

TEST_F(LoadConfigTest, SharedFilesOfTheProfile) {
  Write("credentials",
        "# comment\n[default]\naws_access_key_id = DEFKEY\naws_secret_access_key = defsecret\n\n"
        "[ops]\naws_access_key_id=OPSKEY\naws_secret_access_key=opssecret\naws_session_token = opstoken\n");
  Write("config",
        "[default]\nregion = us-east-1\n[profile ops]\nregion = eu-west-3\ns3 =\n  max_concurrent_requests = 4\n");
  struct Case {
    Vars vars;
    std::string region, key, token;
  } cases[] = {
      {{}, "us-east-1", "DEFKEY", ""},
      {{{"AWS_PROFILE", "ops"}}, "eu-west-3", "OPSKEY", "opstoken"},
      {{{"AWS_PROFILE", "ops"}, {"AWS_DEFAULT_REGION", "sa-east-1"}}, "sa-east-1", "OPSKEY", "opstoken"},
      // A key id without its secret in the environment is not used.
      {{{"AWS_ACCESS_KEY_ID", "HALF"}}, "us-east-1", "DEFKEY", ""},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env(Env(c.vars));
    auto cfg = LoadDefaultConfig();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    EXPECT_EQ(cfg->Region, c.region);
    EXPECT_EQ(cfg->Creds.AccessKeyID, c.key);
    EXPECT_EQ(cfg->Creds.SessionToken, c.token);
  }
}

TEST_F(LoadConfigTest, CredentialsInTheConfigFileAndNamedFiles) {
  // No credentials file exists at the named path, so it reads as empty and the keys come from the
  // config file's section.
  Write("config", "[profile x]\nregion = eu-north-1\naws_access_key_id = CFGKEY\naws_secret_access_key = s\n");
  testing::ScopedEnv env(Env({{"AWS_PROFILE", "x"},
                              {"AWS_CONFIG_FILE", dir_ + "/.aws/config"},
                              {"AWS_SHARED_CREDENTIALS_FILE", dir_ + "/none"},
                              {"HOME", "/nonexistent"}}));
  auto cfg = LoadDefaultConfig();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->Region, "eu-north-1");
  EXPECT_EQ(cfg->Creds.AccessKeyID, "CFGKEY");
}

TEST_F(LoadConfigTest, MissingRegionOrCredentials) {
  {
    testing::ScopedEnv env(Env({{"AWS_ACCESS_KEY_ID", "K"}, {"AWS_SECRET_ACCESS_KEY", "S"}}));
    auto cfg = LoadDefaultConfig();
    // A full key pair does not help: the region is checked first.
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Text(), "an AWS region is required, but was not found");
  }
  {
    testing::ScopedEnv env(Env({{"AWS_REGION", "eu-west-1"}}));
    auto cfg = LoadDefaultConfig();
    ASSERT_FALSE(cfg.has_value());
    // The region is set, but the .aws directory holds no files in this test, so no keys are found
    // anywhere.
    EXPECT_NE(cfg.error().Text().find("failed to retrieve credentials"), std::string::npos);
  }
}

TEST_F(LoadConfigTest, EndpointOverrides) {
  {
    testing::ScopedEnv env(Env({}));
    EXPECT_EQ(EndpointURL("ssm", "eu-west-1"), "https://ssm.eu-west-1.amazonaws.com");
    // A region beginning "cn-" switches the domain.
    EXPECT_EQ(EndpointURL("ssm", "cn-north-1"), "https://ssm.cn-north-1.amazonaws.com.cn");
  }
  {
    testing::ScopedEnv env(Env({{"AWS_ENDPOINT_URL", "http://127.0.0.1:1"}}));
    EXPECT_EQ(EndpointURL("ssm", "eu-west-1"), "http://127.0.0.1:1");
  }
  {
    testing::ScopedEnv env(
        Env({{"AWS_ENDPOINT_URL", "http://127.0.0.1:1"}, {"AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:2"}}));
    // The per-service variable wins over the general one.
    EXPECT_EQ(EndpointURL("ssm", "eu-west-1"), "http://127.0.0.1:2");
  }
}

}  // namespace
}  // namespace zr::platform::aws
