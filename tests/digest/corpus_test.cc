// The digests of real statements captured from psql and pgbench (testdata/digest/corpus.jsonl,
// made by capture_corpus.py), as the agent digests them with its default settings.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/digest/pgsql/pgsql.h"
#include "core/digest/testing_defaults.h"

namespace {

TEST(Corpus, RealStatements) {
  zr::core::digest::fixtures::ApplyAgentDefaults();
  std::ifstream in(std::string(ZR_SOURCE_DIR) + "/testdata/digest/corpus.jsonl");
  ASSERT_TRUE(in.good());
  std::string line;
  std::set<std::string> sources;
  int n = 0;
  while (std::getline(in, line)) {
    const auto row = nlohmann::json::parse(line);
    std::string text = row["text"];
    SCOPED_TRACE(text);
    const auto r = zr::core::digest::pgsql::CustomDigest(text, 0);
    EXPECT_EQ(r.digest, row["digest"].get<std::string>());
    EXPECT_EQ(r.verb, row["verb"].get<std::string>());
    EXPECT_EQ(r.truncated, row["truncated"].get<bool>());
    nlohmann::json tags = nlohmann::json::array();
    for (const auto& t : r.tags) tags.push_back({t.Name, t.Value});
    EXPECT_EQ(tags, row["tags"]);
    // No literal survives: digits and quoted strings all became "?".
    EXPECT_EQ(r.digest.find_first_of("0123456789'"), std::string_view::npos);
    sources.insert(row["source"].get<std::string>());
    ++n;
  }
  EXPECT_EQ(sources, (std::set<std::string>{"pgbench", "psql"}));
  EXPECT_GT(n, 50);
}

}  // namespace
