// The program's own help texts, pinned whole: every option of the entry point, the driver and the
// metrics subsystem as -help, -help-secret (hidden options too) and -help-json print them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "testing/child.h"
#include "testing/golden.h"

extern char** environ;

namespace zr::e2e {
namespace {

// The test's environment without the agent's own variables, which would show as current values.
std::vector<std::string> CleanEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    const std::string v = *e;
    if (!v.starts_with("ZR_") && !v.starts_with("__ZR_")) env.push_back(v);
  }
  return env;
}

TEST(AgentHelp, TextsAndJSONAreGolden) {
  const std::string dir = std::string(ZR_SOURCE_DIR) + "/tests/e2e/agent/testdata/";
  struct Case {
    std::string flag, golden;
  };
  for (const Case& c :
       std::vector<Case>{{"-help", "help.txt"}, {"-help-secret", "help_secret.txt"}, {"-help-json", "help.json"}}) {
    auto r = testing::Run({ZR_AGENT, c.flag, "-api-token=s3cret", "-max-conn=12"}, CleanEnv());
    EXPECT_EQ(r.exit_status, 0) << c.flag << "\n" << r.err;
    EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("s3cret"))) << c.flag;
    // The build description names the compiler and the source revision.
    const std::string out =
        std::regex_replace(r.out, std::regex("\"buildVersion\":\"[^\"]*\""), "\"buildVersion\":\"\"");
    testing::CompareGolden(dir + c.golden, out);
  }
}

}  // namespace
}  // namespace zr::e2e
