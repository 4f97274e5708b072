#include "core/digest/pgsql/pgsql.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <memory>

namespace zr::core::digest::pgsql {
namespace {

class Facade : public ::testing::Test {
 protected:
  const Digester d{std::make_shared<const Settings>()};
  DigestResult Digest(std::string& q) const { return d.Digest(q); }
  DigestResult CustomDigest(std::string& q, SqlDigestFlags flags) const { return d.CustomDigest(q, flags); }
};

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

// A digester reads what its settings set before it starts on a text: the strip expressions, which
// open the clause collapses, and the tag delimiters; a delimiter text of two bytes still wins.
TEST(DigesterSettings, StripExpressionsAndTagDelimiters) {
  auto s = std::make_shared<Settings>();
  ASSERT_TRUE(s->SetColumnStripRegexp("wide"));
  s->tagDelimiters = ":;";
  const Digester d(s);
  const Digester plain(std::make_shared<const Settings>());
  struct Case {
    const Digester* d;
    std::string text;
    std::string digest;
    std::vector<Tag> tags;
  };
  const Case cases[] = {
      {&d, "select a, b, c, d from wide", "select <columns> from wide", {}},
      {&d, "select a, b from narrow", "select a, b from narrow", {}},
      {&d, "/* a:1;b:2 */ select 1", "select ?", {{"a", "1"}, {"b", "2"}}},
      {&plain, "select a, b, c, d from wide", "select a, b, c, d from wide", {}},
      {&plain, "/* a=1 b=2 */ select 1", "select ?", {{"a", "1"}, {"b", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string q = c.text;
    const DigestResult r = c.d->Digest(q);
    EXPECT_EQ(r.digest, c.digest);
    EXPECT_EQ(r.tags, c.tags);
    std::string custom = c.text;
    EXPECT_EQ(c.d->CustomDigest(custom, 0).digest, c.digest);
  }
  std::string q = "/* a=1 b=2 */ select 1";
  const std::string_view delims[] = {"= "};
  EXPECT_EQ(d.Digest(q, delims).tags, (std::vector<Tag>{{"a", "1"}, {"b", "2"}}));
}

// The free operations go through the digester installed last; one is installed before any.
TEST(InstalledDigester, FreeOperationsUseTheLastInstalled) {
  std::string q = "select a from t";
  EXPECT_EQ(pgsql::Digest(q).digest, "select a from t");
  auto cut = std::make_shared<Settings>();
  cut->SetStopwords({"from"});
  Install(cut);
  EXPECT_EQ(&Installed().settings(), cut.get());
  std::string again = "select a from t";
  EXPECT_EQ(pgsql::Digest(again).digest, "select a from");
  std::string custom = "select a from t";
  EXPECT_EQ(pgsql::CustomDigest(custom, 0).digest, "select a from");
  Install(std::make_shared<const Settings>());
  std::string last = "select a from t";
  EXPECT_EQ(pgsql::CustomDigest(last, 0).digest, "select a from t");
}

}  // namespace
}  // namespace zr::core::digest::pgsql
