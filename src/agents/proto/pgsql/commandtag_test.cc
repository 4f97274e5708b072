/*
 * Tests that readCommandTagQuick either declines a tag or fills every TagReading field exactly as
 * readCommandTag does. Tags come from a generated cross product of verbs, gaps and counts, and
 * from every NUL-ended run in the pgsql fuzz corpus. A table also checks that the quick path
 * accepts the usual server tags and reads their counts.
 */
#include "agents/proto/pgsql/commandtag.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace zr::agents::proto::pgsql {
namespace {

// The quick reading must give what the general one gives, field by field, whenever it reads a tag.
void expectSameReading(const std::string& tag) {
  TagReading quick;
  // A declined tag has nothing to compare, since the caller would then use the general reading.
  if (!readCommandTagQuick(tag, quick)) return;
  TagVerbBuffer buf;
  TagReading general;
  readCommandTag(tag, general, buf);
  SCOPED_TRACE("tag [" + tag + "]");
  EXPECT_EQ(quick.verb, general.verb);
  EXPECT_EQ(quick.kind, general.kind);
  EXPECT_EQ(quick.fault, general.fault);
  EXPECT_EQ(quick.words, general.words);
  EXPECT_EQ(quick.rows, general.rows);
  EXPECT_EQ(quick.badWord, general.badWord);
}

TEST(CommandTag, QuickReadingAgreesWithTheGeneralOne) {
  // Near misses, wrong case and the empty verb must all be declined or read identically.
  const std::vector<std::string> verbs = {
      "SELECT",   "UPDATE", "DELETE",  "INSERT", "FETCH", "MOVE",    "MERGE",   "COPY",    "BEGIN",  "COMMIT",
      "ROLLBACK", "SELEC",  "SELECTS", "UPDAT",  "INSER", "COMMITS", "BEGI",    "ROLLBAC", "CREATE", "SET",
      "select",   "Update", "iNSERT",  "",       "SHOW",  "LISTEN",  "FETCHES", "COPYING", "MOVED",  "MERGER"};
  // Nineteen digits is the quick path's limit. The 20-digit values, the largest uint64 and one
  // above it, check that it declines what the general path may accept or reject.
  const std::vector<std::string> counts = {"",
                                           "0",
                                           "1",
                                           "7",
                                           "0009",
                                           "0000000000000000000",
                                           "9999999999999999999",
                                           "18446744073709551615",
                                           "18446744073709551616",
                                           "99999999999999999999",
                                           "00000000000000000001",
                                           "1x",
                                           "x1",
                                           "-1",
                                           "+1",
                                           "1 2",
                                           "1 ",
                                           " 1",
                                           "1\t",
                                           "\x01",
                                           "1.5",
                                           "\xff"};
  // What may stand between the verb and the count, INSERT's oid included.
  const std::vector<std::string> gaps = {" ", "", "  ", "\t", "\n", " 0 ", " 1 ", " 00 ", " 0  ", " 0\t", "0 "};
  // Every verb, gap and count combination; for example "INSERT", " 0 " and "3" give "INSERT 0 3",
  // which the quick path reads as 3 rows and 3 words.
  for (const auto& v : verbs)
    for (const auto& g : gaps)
      for (const auto& c : counts) {
        // A leading blank, a trailing blank or a trailing "x" after each combination must each
        // make the quick path decline or still agree.
        for (const std::string& tag : {v + g + c, " " + v + g + c, v + g + c + " ", v + g + c + "x"}) {
          expectSameReading(tag);
        }
      }
  // Tags under four bytes, and one-word verbs followed by more text, which the quick path must
  // decline through its exact-length checks.
  for (const std::string tag : {"", " ", "\t", "BEG", "SEL", "COMMIT 1", "BEGIN x", "ROLLBACK 1", "BEGINS"})
    expectSameReading(tag);
}

TEST(CommandTag, QuickReadingTakesTheUsualTags) {
  const struct {
    const char* tag;
    std::string_view verb;
    TagKind kind;
    size_t words;
    uint64_t rows;
  } cases[] = {
      {"SELECT 1", "select", TagKind::kSelect, 2, 1},
      {"SELECT 0009", "select", TagKind::kSelect, 2, 9},
      {"UPDATE 9999999999999999999", "update", TagKind::kRowsSecond, 2, 9999999999999999999u},
      {"DELETE 0", "delete", TagKind::kRowsSecond, 2, 0},
      {"INSERT 0 3", "insert", TagKind::kInsert, 3, 3},
      {"FETCH 6", "fetch", TagKind::kRowsSecond, 2, 6},
      {"MOVE 5", "move", TagKind::kRowsSecond, 2, 5},
      {"MERGE 4", "merge", TagKind::kRowsSecond, 2, 4},
      {"COPY 10", "copy", TagKind::kCopy, 2, 10},
      {"BEGIN", "begin", TagKind::kOther, 1, 0},
      {"COMMIT", "commit", TagKind::kOther, 1, 0},
      {"ROLLBACK", "rollback", TagKind::kOther, 1, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.tag);
    TagReading r;
    // ASSERT stops the case, because field checks after a declined tag would compare nothing
    // meaningful.
    ASSERT_TRUE(readCommandTagQuick(k.tag, r));
    EXPECT_EQ(r.verb, k.verb);
    EXPECT_EQ(r.kind, k.kind);
    EXPECT_EQ(r.words, k.words);
    EXPECT_EQ(r.rows, k.rows);
    EXPECT_EQ(r.fault, TagFault::kNone);
  }
}

// Every run of bytes up to a NUL in the decoder's fuzz inputs (their tags among them), and each
// of its tails, read both ways.
TEST(CommandTag, QuickReadingAgreesOnTheFuzzInputs) {
  const std::filesystem::path dir = std::filesystem::path(ZR_SOURCE_DIR) / "fuzz" / "pgsql" / "corpus";
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  std::set<std::string> tags;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(f.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t b = 0;
    // Each file is cut at NUL bytes; bytes after the last NUL are not used.
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] != 0) continue;
      const std::string run = bytes.substr(b, i - b);
      // Each run keeps at most its last 40 suffixes, so a tag ending at the NUL is found whatever
      // bytes precede it; a 100-byte run gives suffixes starting at offsets 60 to 99. The set
      // drops duplicates.
      for (size_t k = run.size() > 40 ? run.size() - 40 : 0; k < run.size(); ++k) tags.insert(run.substr(k));
      b = i + 1;
    }
  }
  // Guards against an empty or moved corpus, which would let the loop below pass without checking
  // anything.
  ASSERT_TRUE(tags.contains("SELECT 1"));
  for (const auto& t : tags) expectSameReading(t);
}

}  // namespace
}  // namespace zr::agents::proto::pgsql
