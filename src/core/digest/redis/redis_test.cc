/*
 * Checks the flag word's start-up value together with setting and resetting it, and checks the
 * lower-casing replacer on mixed and empty input. It also checks the command table, both by
 * spot-checking rows and by counting rows of each kind across the whole map.
 */
#include "core/digest/redis/redis.h"

#include <gtest/gtest.h>

#include <set>

namespace zr::core::digest::redis {
namespace {

TEST(Redis, FlagWord) {
  // This holds only while nothing run earlier in the test binary has left a different value. The
  // test resets at the end, so it leaves the word as it found it.
  EXPECT_EQ(redisDigestFlags.load(), 1u);  // set by the package start-up
  SetDigestFlags(4);
  EXPECT_EQ(redisDigestFlags.load(), 4u);
  ResetDigestFlags();
  EXPECT_EQ(redisDigestFlags.load(), 1u);
}

TEST(Redis, LowerCaser) {
  EXPECT_EQ(lowerCaser.Replace("HGETALL Key-Ä"), "hgetall key-Ä");
  EXPECT_EQ(lowerCaser.Replace(""), "");
}

TEST(Redis, Table) {
  // Pins the row count, so that adding or removing a command shows up here as well as in the rows
  // checked below.
  EXPECT_EQ(digestCommands.size(), 154u);
  struct Row {
    const char* name;
    uint32_t minArgs, maxArgs;
    std::optional<std::vector<int>> digest;
  } rows[] = {
      {"auth", 1, 1, std::nullopt},
      {"ping", 0, 0, std::nullopt},
      {"eval", 2, kNoBound, std::nullopt},
      {"get", 1, 1, std::vector<int>{-1}},
      {"append", 2, 2, std::vector<int>{0}},
      {"smove", 3, 3, std::vector<int>{0, 1}},
      {"watch", 1, kNoBound, std::vector<int>{0, 1, 2}},
      {"bitop", 3, kNoBound, std::vector<int>{0, 1, 2, 3}},
      {"hmset", 3, kNoBound, std::vector<int>{0, 1, 3, 5}},
      {"msetnx", 2, kNoBound, std::vector<int>{0, 2, 4}},
      {"set", 2, 5, std::vector<int>{0, 2, 4}},
      {"zunionstore", 3, kNoBound, std::vector<int>{0, 2, 3}},
      {"zrevrangebyscore", 3, 7, std::vector<int>{0, 3, 4}},
      {"scan", 1, 5, std::vector<int>{1, 3}},
      {"migrate", 5, 7, std::vector<int>{-1}},
      {"script", 0, kNoBound, std::vector<int>{0}},
      {"pubsub", 0, kNoBound, std::nullopt},
      {"cluster", 0, 0, std::nullopt},
      {"debug", 0, 1, std::vector<int>{-1}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto it = digestCommands.find(r.name);
    // ASSERT_NE ends the test as soon as a name is missing, so the lines after it never
    // dereference end().
    ASSERT_NE(it, digestCommands.end());
    EXPECT_EQ(it->second.minArgs, r.minArgs);
    EXPECT_EQ(it->second.maxArgs, r.maxArgs);
    EXPECT_EQ(it->second.digest, r.digest);
  }
  // Tallies over the whole table: rows with no digest list, the distinct lists that do occur, and
  // the names that take subcommands.
  int absent = 0;
  std::set<std::vector<int>> lists;
  std::set<std::string> withSub;
  for (const auto& [name, cmd] : digestCommands) {
    if (!cmd.digest) {
      ++absent;
    } else {
      lists.insert(*cmd.digest);
    }
    if (cmd.subCmd) withSub.insert(name);
  }
  EXPECT_EQ(absent, 28);
  EXPECT_EQ(
      lists,
      (std::set<std::vector<int>>{
          {-1}, {0}, {0, 1}, {0, 1, 2}, {0, 1, 2, 3}, {0, 1, 3, 5}, {0, 2, 3}, {0, 2, 4}, {0, 3}, {0, 3, 4}, {1, 3}}));
  EXPECT_EQ(withSub,
            (std::set<std::string>{"client", "cluster", "command", "config", "debug", "object", "pubsub", "script"}));
  // The empty name is a key of the subcommand map for "command", so count("") is 1.
  EXPECT_EQ(digestCommands.at("command").subCmd->count(""), 1u);
  EXPECT_EQ(digestCommands.at("client").subCmd->size(), 5u);
}

}  // namespace
}  // namespace zr::core::digest::redis
