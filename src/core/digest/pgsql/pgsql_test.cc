#include "core/digest/pgsql/pgsql.h"

#include <gtest/gtest.h>

#include <string>

#include "core/digest/testing_settings.h"

namespace zr::core::digest::pgsql {
namespace {

using Facade = fixtures::SettingsTest;

TEST_F(Facade, Digest) {
  std::string q = "listen \"Events\"";
  DigestResult r = Digest(q);
  EXPECT_EQ(r.digest, "listen \"events\"");
  EXPECT_EQ(r.verb, "listen");
  std::string p = "select $1, $2";
  EXPECT_EQ(Digest(p).digest, "select ?, ?");
  // The digest is the first bytes of the caller's buffer.
  EXPECT_EQ(r.digest.data(), q.data());
}

TEST_F(Facade, CustomDigest) {
  const std::pair<uint32_t, std::pair<std::string, std::string>> cases[] = {
      {0, {"select $1, cafe1", "select $?, ?"}},
      {0x8000, {"select cafe1", "select cafe?"}},
      {0x20, {"select a, b, c, d from t", "select <columns> from t"}},
      // Double-quoted text is a name on this path, as on Digest's.
      {0, {"select \"it's\" from t where a = 'y'", "select \"it's\" from t where a=?"}},
      {SqlDigestFlags::mysql, {"select 'a\\'b' # x\n", "select ?"}},
  };
  for (auto [flags, c] : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(CustomDigest(c.first, flags).digest, c.second);
  }
  std::string tagged = "/* app=x */ select 1";
  const DigestResult r = CustomDigest(tagged, 0);
  ASSERT_EQ(r.tags.size(), 1u);
  EXPECT_EQ(r.tags[0], (Tag{"app", "x"}));
}

}  // namespace
}  // namespace zr::core::digest::pgsql
