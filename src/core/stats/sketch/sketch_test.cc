/*
 * Checks the prime table against an independent sieve, the edge cases of GetPrimesFrom, and the
 * size-to-row mapping shared by the three sketch kinds. It also checks the answers and shared
 * state of each sketch, the CRC-64 against liblzma, and the string form. Global operator new is
 * replaced by a counting version, so one test can show that updates allocate nothing after
 * construction.
 */
#include <gtest/gtest.h>
#include <lzma.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/stats/sketch/lastseen/primes.h"
#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "core/stats/sketch/lastseen32p/lastseen32p.h"
#include "core/stats/sketch/set/set.h"
#include "core/stats/sketch/setbyte/setbyte.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Counts every allocation of the test process, so a test can show that updates allocate nothing.
namespace {
std::atomic<uint64_t> allocations{0};
}
// A request for 0 bytes asks malloc for 1, so every call gets a distinct non-null pointer or
// throws bad_alloc.
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form also goes to free, matching the malloc in operator new.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zr::core::stats::sketch {
namespace {

TEST(Primes, TableMatchesAPlainSieve) {
  const uint32_t end = lastseen::kPrimeTableEnd;
  std::vector<bool> composite(end, false);
  composite[0] = composite[1] = true;
  // A plain sieve over every integer, so the comparison does not depend on the odd-only bit
  // layout.
  for (uint32_t i = 2; uint64_t{i} * i < end; i++)
    if (!composite[i])
      for (uint32_t m = i * i; m < end; m += i) composite[m] = true;
  for (uint32_t w = 0; w < lastseen::kPrimeTableWords; w++) {
    uint64_t want = 0;
    for (uint32_t b = 0; b < 64; b++)
      if (!composite[128 * w + 2 * b + 1]) want |= uint64_t{1} << b;
    ASSERT_EQ(lastseen::PrimeTableWord(w), want) << "word " << w;
  }
}

// Start 1497985 falls in the table's last word, where only six primes remain before 1498112, so
// the result is shorter than n. Starts at or past the end give nothing.
TEST(Primes, GetPrimesFrom) {
  struct Case {
    uint32_t start;
    int64_t n;
    std::vector<uint32_t> want;
  } cases[] = {
      {0, 7, {2, 3, 5, 7, 11, 13, 17}},
      {2, 7, {2, 3, 5, 7, 11, 13, 17}},
      {3, 7, {3, 5, 7, 11, 13, 17, 19}},
      {128, 7, {131, 137, 139, 149, 151, 157, 163}},
      {0, 1, {2}},
      {10, 0, {}},
      {1498112, 7, {}},
      {4000000000u, 7, {}},
      {1497985, 7, {1497997, 1498001, 1498009, 1498027, 1498073, 1498097}},
  };
  for (const auto& c : cases) EXPECT_EQ(lastseen::GetPrimesFrom(c.start, c.n), c.want) << c.start;
}

// Example: size 7500 starts at ceil(75000/7) = 10715, so row 0 is 10723 and capacity is
// (75061+9)/10 = 7507. A size of 1<<62 is rejected before size·10 could overflow.
TEST(Sketch, SizeTable) {
  struct Case {
    int64_t size;
    bool ok;
    uint32_t row0, row6, capacity;
  } cases[] = {
      {0, true, 2, 17, 2},
      {128, true, 191, 227, 134},
      {7500, true, 10723, 10781, 7507},
      {1000000, true, 1428587, 1428671, 1000011},
      {1048588, true, 1497983, 1498097, 1048589},
      {1048589, false, 0, 0, 0},
      {-1, false, 0, 0, 0},
      {int64_t{1} << 62, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto s = set::NewSketch(c.size);
    auto l32 = lastseen32::NewSketch(c.size);
    auto l32p = lastseen32p::NewSketch(c.size);
    ASSERT_EQ(s.has_value(), c.ok) << c.size;
    ASSERT_EQ(l32.has_value(), c.ok) << c.size;
    ASSERT_EQ(l32p.has_value(), c.ok) << c.size;
    if (!c.ok) {
      EXPECT_EQ(s.error().Text(), "NewSketch unsupported size");
      EXPECT_EQ(l32p.error().Text(), "NewSketch unsupported size");
      continue;
    }
    EXPECT_EQ(s->RowLength(0), c.row0) << c.size;
    EXPECT_EQ(s->RowLength(6), c.row6) << c.size;
    EXPECT_EQ(s->Capacity(), c.capacity) << c.size;
    EXPECT_EQ(l32->RowLength(0), c.row0);
    EXPECT_EQ(l32p->RowLength(6), c.row6);
  }
}

TEST(Sketch, SetAnswers) {
  // 1234 and 1234+510510 leave the same remainder modulo each of the seven primes. Their low 32
  // bits differ, though, so the third update finds full slots with another check value.
  auto s = set::NewSketch(0).value();  // rows 2 .. 17: their product is 510510
  EXPECT_EQ(s.Update(1234), 0);
  EXPECT_EQ(s.Update(1234), 2);
  // Same slots in every row (differ by the rows' product), other check value: perhaps seen.
  EXPECT_EQ(s.Update(1234 + 510510), 1);
  // UsedLower counts the one 0 answer; UsedUpper counts the 0 and the 1.
  EXPECT_EQ(s.UsedLower(), 1u);
  EXPECT_EQ(s.UsedUpper(), 2u);
  s.Reset();
  EXPECT_EQ(s.Update(1234), 0);
  EXPECT_EQ(set::keyTo32(0), 0x89A50209u);
  // The low half is zero, so the high half, 1, is used.
  EXPECT_EQ(set::keyTo32(uint64_t{1} << 32), 1u);
  EXPECT_EQ(set::keyTo32(0x0000000500000007ull), 7u);
}

TEST(Sketch, Crc64AgainstLiblzma) {
  std::mt19937_64 rng(7);
  std::vector<std::string> inputs = {"", "a", "123456789", "app=billing", std::string(1000, '\xff')};
  for (int i = 0; i < 200; i++) {
    std::string s(rng() % 300, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng());
    inputs.push_back(s);
  }
  for (const auto& in : inputs) {
    // Passing 0 as the running value starts a fresh checksum in liblzma.
    const uint64_t want = lzma_crc64(reinterpret_cast<const uint8_t*>(in.data()), in.size(), 0);
    EXPECT_EQ(setbyte::keyTo64(in), want) << in.size();
    // Splitting at a third and a half puts empty pieces into the chain for short inputs; the empty
    // string is three empty pieces.
    const size_t a = in.size() / 3, b = in.size() / 2;
    EXPECT_EQ(setbyte::keyTo64(in.substr(0, a), in.substr(a, b - a), in.substr(b)), want);
  }
  EXPECT_EQ(setbyte::keyTo64("123456789"), 0x995DC9BBDF1939FAull);
  auto sb = setbyte::NewSketch(128).value();
  EXPECT_EQ(sb.Update("db=sales"), 0);
  EXPECT_EQ(sb.Update("db=sales"), 2);
}

TEST(Sketch, LastSeen32) {
  auto s = lastseen32::NewSketch(128).value();
  EXPECT_EQ(s.Lookup(99), 0u);
  // The first update finds empty slots and returns false; the second finds all seven taken.
  EXPECT_FALSE(s.Update(99, 1000));
  EXPECT_TRUE(s.Update(99, 1005));
  EXPECT_EQ(s.Lookup(99), 1005u);
  // The copy shares the rows. Its LookupAndUpdate is therefore seen through s, and s.Reset clears
  // what the copy reads.
  auto copy = s;  // copies share the rows
  EXPECT_EQ(copy.LookupAndUpdate(99, 2000), 1005u);
  EXPECT_EQ(s.Lookup(99), 2000u);
  // 12345 leaves a different remainder from 99 in row 0 (121 against 99), so at least one of its
  // slots is empty.
  EXPECT_EQ(s.LookupAndUpdate(12345, 7), 0u);
  s.Reset();
  EXPECT_EQ(copy.Lookup(99), 0u);
}

TEST(Sketch, LastSeen32p) {
  auto s = lastseen32p::NewSketch(128).value();
  struct Step {
    uint64_t key;
    uint32_t now;
    uint32_t last;
    uint8_t answer;
  } steps[] = {
      {42, 100, 0, 0},
      {42, 160, 100, 2},
      {42, 150, 160, 2},  // an earlier time stores the latest again
      {43, 170, 0, 0},
  };
  for (const auto& st : steps) {
    auto [last, answer] = s.LookupAndUpdate(st.key, st.now);
    EXPECT_EQ(last, st.last) << st.key << "@" << st.now;
    EXPECT_EQ(answer, st.answer) << st.key << "@" << st.now;
  }
  // A key sharing every slot with 42 but not its check bits: perhaps seen, with the smallest time.
  uint64_t prod = 1;
  // The product of the seven row lengths makes 42+prod fall on 42's slot in every row. Its low 32
  // bits differ from 42's, so the answer is 1, with the slots' shared time 160.
  for (int r = 0; r < 7; r++) prod *= s.RowLength(r);
  auto [last, answer] = s.LookupAndUpdate(42 + prod, 180);
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(last, 160u);
  // In a size-0 sketch, time 0 is stored as 1, so the second call finds key 5's check bits and
  // answers 2.
  auto z = lastseen32p::NewSketch(0).value();
  EXPECT_EQ(z.LookupAndUpdate(5, 0), (std::pair<uint32_t, uint8_t>{0, 0}));
  EXPECT_EQ(z.LookupAndUpdate(5, 0).second, 2) << "time 0 is stored as 1, never as empty";
}

TEST(Sketch, NoAllocationAfterConstruction) {
  auto s = set::NewSketch(7500).value();
  auto sb = setbyte::NewSketch(7500).value();
  auto l32 = lastseen32::NewSketch(7500).value();
  auto l32p = lastseen32p::NewSketch(7500).value();
  const std::string text = "name=value";
  // The count starts after all four sketches are built, so only the loop's own allocations are
  // measured.
  const uint64_t before = allocations.load();
  for (uint64_t k = 0; k < 100000; k++) {
    // The multiplier spreads consecutive k across the rows.
    s.Update(k * 2654435761u);
    sb.Update(text);
    l32.Update(k, static_cast<uint32_t>(k));
    l32.Lookup(k + 1);
    l32.LookupAndUpdate(k, static_cast<uint32_t>(k));
    l32p.LookupAndUpdate(k, static_cast<uint32_t>(k));
  }
  EXPECT_EQ(allocations.load() - before, 0u);
}

TEST(Sketch, StringForm) {
  auto s = lastseen32::NewSketch(0).value();
  s.Update(1, 9);
  const std::string text = s.String();
  // Row 0 has length 2, and key 1 lands in slot 1, so only the second value is 9.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "Modulus 2: [0 9]\n");
}

}  // namespace
}  // namespace zr::core::stats::sketch
