// The word-at-a-time and SSE2 run scanners give the byte-by-byte answers, at every length and
// offset, including copies whose output trails their input by fewer bytes than a vector holds.
#include "core/digest/runs.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zr::core::digest {
namespace {

int64_t BlankRunByBytes(const uint8_t* s, int64_t n) {
  int64_t i = 0;
  while (i < n && isWS(s[i])) ++i;
  return i;
}

// The byte-by-byte copy, done on a copy of the buffer: returns the buffer afterwards.
std::vector<uint8_t> LowerByBytes(std::vector<uint8_t> buf, size_t in, size_t out, int64_t n, int64_t& len) {
  len = 0;
  while (len < n && isCharByte(buf[in + len])) {
    const uint8_t c = buf[in + len];
    buf[out + len] = isHighCharByte(c) ? static_cast<uint8_t>(c + 32) : c;
    ++len;
  }
  return buf;
}

using BlankFn = int64_t (*)(const uint8_t*, int64_t);
using LowerFn = int64_t (*)(const uint8_t*, uint8_t*, int64_t);
using FindFn = int64_t (*)(const uint8_t*, int64_t, uint8_t);
using QuoteFn = int64_t (*)(const uint8_t*, uint8_t);

struct Impl {
  const char* name;
  BlankFn blank;
  LowerFn lower;
  FindFn find;
  QuoteFn quote;
};

std::vector<Impl> Impls() {
  std::vector<Impl> v = {{"portable", runs::portable::blankRun, runs::portable::lowerLetterRun,
                          runs::portable::findByte, runs::portable::quoteAfter}};
#if defined(__SSE2__)
  v.push_back({"sse2", runs::sse2::blankRun, runs::sse2::lowerLetterRun, runs::sse2::findByte, runs::sse2::quoteAfter});
#endif
  v.push_back({"selected", runs::blankRun, runs::lowerLetterRun, runs::findByte, runs::quoteAfter});
  return v;
}

TEST(Runs, BlankRuns) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"", 0},
      {"x", 0},
      {" ", 1},
      {" \t\n\r\x0b\x0c x", 7},
      {std::string(40, ' ') + "a", 40},
      {std::string(16, ' '), 16},
      {std::string(15, '\t') + "\xa0" + "!", 16},
      {"\xa0\xa0\xa1", 2},
      {std::string("\x00\x01\x20\x21", 4), 3},
      {"\x7f", 0},
      {"\x80", 0},
      {std::string(31, ' ') + "\xc2", 31},
  };
  for (const Impl& impl : Impls()) {
    for (const auto& [text, want] : cases) {
      SCOPED_TRACE(std::string(impl.name) + ": " + text);
      EXPECT_EQ(impl.blank(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int64_t>(text.size())), want);
    }
  }
}

TEST(Runs, LetterRuns) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"SELECT x", "select"},
      {"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_", "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz"},
      // The neighbours of the letter ranges are not letters.
      {"@", ""},
      {"a[", "a"},
      {"Z`", "z"},
      {"z{", "z"},
      {"AbCdEfGhIjKlMnOp1", "abcdefghijklmnop"},
      {"Q\xc3\x89", "q"},
  };
  for (const Impl& impl : Impls()) {
    for (const auto& [text, want] : cases) {
      SCOPED_TRACE(std::string(impl.name) + ": " + text);
      std::string buf = text;
      const int64_t n = impl.lower(reinterpret_cast<const uint8_t*>(buf.data()), reinterpret_cast<uint8_t*>(buf.data()),
                                   static_cast<int64_t>(buf.size()));
      EXPECT_EQ(buf.substr(0, static_cast<size_t>(n)), want);
      // Nothing after the run changes.
      EXPECT_EQ(buf.substr(static_cast<size_t>(n)), text.substr(static_cast<size_t>(n)));
    }
  }
}

// Random texts of letters with a few other bytes, scanned at every offset, with the output from
// 0 to 20 bytes behind the input.
TEST(Runs, AgreeWithBytes) {
  std::mt19937 rng(7);
  const std::string alphabet = "abcXYZqQ_ 1\t\xa0\x80@[`{";
  for (const Impl& impl : Impls()) {
    SCOPED_TRACE(impl.name);
    for (int round = 0; round < 300; ++round) {
      const size_t len = 1 + rng() % 70;
      std::vector<uint8_t> buf(len);
      for (auto& b : buf) {
        b = static_cast<uint8_t>(rng() % 4 == 0 ? alphabet[rng() % alphabet.size()] : "aZmQ"[rng() % 4]);
      }
      for (size_t in = 0; in < len; ++in) {
        const auto n = static_cast<int64_t>(len - in);
        ASSERT_EQ(impl.blank(buf.data() + in, n), BlankRunByBytes(buf.data() + in, n));
        for (size_t gap = 0; gap <= std::min<size_t>(in, 20); ++gap) {
          const size_t out = in - gap;
          int64_t wantLen = 0;
          const std::vector<uint8_t> want = LowerByBytes(buf, in, out, n, wantLen);
          std::vector<uint8_t> got = buf;
          ASSERT_EQ(impl.lower(got.data() + in, got.data() + out, n), wantLen) << "in " << in << " gap " << gap;
          ASSERT_EQ(got, want) << "in " << in << " gap " << gap;
        }
      }
    }
  }
}

using WordFn = int64_t (*)(const uint8_t*, uint8_t*, int64_t, int64_t);
using WordBytesFn = int64_t (*)(const uint8_t*, uint8_t*, int64_t);

// The main loop's copy of a word where sixteen bytes or more are to scan: a run that fills the
// vector goes on past it, and one that a digit or a '$' ends takes the word's own rules (-1).
int64_t WideWordRun(const uint8_t* in, uint8_t* out, int64_t n, int64_t avail) {
  const runs::WordVector v = runs::measureWordRun(in);
  if (v.len == runs::portable::kLongRun) return runs::copyWordRunPastVector(in, out, n, avail, v);
  if (isDigitByte(in[v.len]) || in[v.len] == '$') return -1;
  runs::storeWordRun(out, in, v);
  return v.len;
}

// WideWordRun byte by byte: a '$' among the first sixteen bytes of the run sends the word the
// longer way, past them it is part of the run.
int64_t WideWordRunBytes(const uint8_t* in, uint8_t* out, int64_t n) {
  int64_t k = 0;
  while (k < 16 && (isCharByte(in[k]) || in[k] == '_')) ++k;
  if (k < 16 && in[k] == '$') return -1;
  return runs::detail::copyWordRunBytes(in, out, n);
}

int64_t NameRunBytes(const uint8_t* in, uint8_t* out, int64_t n) {
  return runs::detail::copyNameRunBytes(in, out, 0, n);
}

// Word runs copied from every letter, and quoted names' runs from every byte, of texts up to four
// vectors long, with the output from 0 to 20 bytes behind the input, the scan cut short at the
// buffer's end, one byte before and at random, and the buffer exactly as long as the text (so a
// load past its end is an error under the address sanitizer): the answer and the whole buffer
// afterwards are those of the byte-by-byte copy, but for the bytes between the end of the output's
// run and the input, which the wide form may change. The wide form is given scans of sixteen
// bytes or more only.
TEST(Runs, WordRunsAgreeWithBytes) {
  struct WordImpl {
    const char* name;
    WordFn fn;
    int64_t minScan;
    WordBytesFn bytes;
    bool fromLetters;  // the main loop takes a word's run from its first letter
    bool freeGap;      // the bytes after the output's run, up to the input, may change
  };
  const WordBytesFn word = runs::detail::copyWordRunBytes;
  std::vector<WordImpl> impls = {{"portable", runs::portable::copyWordRun, 1, word, true, false},
                                 {"portable name", runs::portable::copyNameRun, 1, NameRunBytes, false, false}};
#if defined(__SSE2__)
  impls.push_back({"sse2", runs::sse2::copyWordRun, 1, word, true, false});
  impls.push_back({"sse2 name", runs::sse2::copyNameRun, 1, NameRunBytes, false, false});
#endif
  impls.push_back({"selected", runs::copyWordRun, 1, word, true, false});
  impls.push_back({"wide", WideWordRun, 16, WideWordRunBytes, true, true});
  impls.push_back({"selected name", runs::copyNameRun, 1, NameRunBytes, false, false});
  std::mt19937 rng(13);
  const std::string alphabet = "aZ_$1 .@[`{\x80";
  for (const auto& [name, fn, minScan, bytes, fromLetters, freeGap] : impls) {
    SCOPED_TRACE(name);
    for (size_t len = 1; len <= 64; ++len) {
      for (int round = 0; round < 8; ++round) {
        std::vector<uint8_t> buf(len);
        // Some rounds with long runs: words of one or two vectors and more.
        const unsigned other = round % 2 == 0 ? 5 : 24;
        for (auto& b : buf) {
          b = static_cast<uint8_t>(rng() % other == 0 ? alphabet[rng() % alphabet.size()] : "aZmQ"[rng() % 4]);
        }
        for (size_t in = 0; in < len; ++in) {
          if (fromLetters && !isCharByte(buf[in])) continue;
          const auto avail = static_cast<int64_t>(len - in);
          for (size_t gap = 0; gap <= std::min<size_t>(in, 20); ++gap) {
            for (const int64_t n : {avail, std::max<int64_t>(1, avail - 1), 1 + static_cast<int64_t>(rng() % avail)}) {
              if (n < minScan) continue;
              std::vector<uint8_t> want = buf;
              const int64_t wantLen = bytes(want.data() + in, want.data() + in - gap, n);
              std::vector<uint8_t> got = buf;
              ASSERT_EQ(fn(got.data() + in, got.data() + in - gap, n, avail), wantLen)
                  << "len " << len << " in " << in << " gap " << gap << " n " << n;
              if (freeGap && wantLen >= 0) {
                // The bytes the copy may change are left out of the comparison.
                for (size_t i = in - gap + static_cast<size_t>(wantLen); i < in; ++i) got[i] = want[i];
              }
              ASSERT_EQ(got, want) << "len " << len << " in " << in << " gap " << gap << " n " << n;
            }
          }
        }
      }
    }
  }
}

// The first quote at every position of texts up to three vectors long, the buffer exactly as long
// as the text (so a load past its end is an error under the address sanitizer), and the search
// cut short at every length; and the first quote among the sixteen bytes after the first, from
// every position with seventeen bytes to read.
TEST(Runs, FindByteAgreesWithBytes) {
  std::mt19937 rng(11);
  for (const Impl& impl : Impls()) {
    SCOPED_TRACE(impl.name);
    for (size_t len = 0; len <= 48; ++len) {
      for (int round = 0; round < 8; ++round) {
        std::vector<uint8_t> buf(len);
        for (auto& b : buf) b = static_cast<uint8_t>(rng() % 12 == 0 ? '\'' : "ab\\\"\xa7 '"[rng() % 6]);
        if (len > 0 && round == 0) std::fill(buf.begin(), buf.end(), 'x');
        for (size_t n = 0; n <= len; ++n) {
          int64_t want = 0;
          while (want < static_cast<int64_t>(n) && buf[static_cast<size_t>(want)] != '\'') ++want;
          ASSERT_EQ(impl.find(buf.data(), static_cast<int64_t>(n), '\''), want) << "len " << len << " n " << n;
        }
        for (size_t at = 0; at + 17 <= len; ++at) {
          int64_t want = 1;
          while (want <= 16 && buf[at + static_cast<size_t>(want)] != '\'') ++want;
          ASSERT_EQ(impl.quote(buf.data() + at, '\''), want <= 16 ? want : 0) << "len " << len << " at " << at;
        }
      }
    }
  }
}

using ValuesFn = int64_t (*)(const uint8_t*, int64_t, bool&);

// The run a VALUES list steps over, from every position of texts up to three vectors long cut at
// every length (the buffer exactly as long as the text): its length and whether it held a byte
// other than a blank are those of the byte-by-byte scan, and a plain byte seen before is kept.
TEST(Runs, ValuesRunsAgreeWithBytes) {
  std::vector<std::pair<const char*, ValuesFn>> impls = {{"portable", runs::portable::valuesRun}};
#if defined(__SSE2__)
  impls.emplace_back("sse2", runs::sse2::valuesRun);
#endif
  impls.emplace_back("selected", runs::valuesRun);
  std::mt19937 rng(17);
  // The stops, their neighbours ('&' and '*' differ from them in one bit) and the blanks.
  const std::string alphabet = "'\"(),/&*+-.0 \t\xa0\xa1\x80";
  for (const auto& [name, fn] : impls) {
    SCOPED_TRACE(name);
    for (size_t len = 0; len <= 48; ++len) {
      for (int round = 0; round < 8; ++round) {
        std::vector<uint8_t> buf(len);
        for (auto& b : buf)
          b = static_cast<uint8_t>(rng() % 6 == 0 ? alphabet[rng() % alphabet.size()] : " \t"[rng() % 2]);
        if (round == 1 && len > 0) buf[rng() % len] = 'x';
        for (size_t at = 0; at <= len; ++at) {
          for (size_t n = at; n <= len; ++n) {
            bool wantPlain = false;
            const int64_t want =
                runs::detail::valuesRunBytes(buf.data() + at, 0, static_cast<int64_t>(n - at), wantPlain);
            bool plain = false;
            ASSERT_EQ(fn(buf.data() + at, static_cast<int64_t>(n - at), plain), want) << "len " << len << " at " << at;
            ASSERT_EQ(plain, wantPlain) << "len " << len << " at " << at << " n " << n;
            bool kept = true;
            fn(buf.data() + at, static_cast<int64_t>(n - at), kept);
            ASSERT_TRUE(kept);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zr::core::digest
