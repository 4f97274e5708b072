// Differential check of the digester: digests generated statements (random token soup, random
// bytes, mutated corpus statements, long repetitions) under many settings and flag words, and
// prints one hash per statement and settings. Two builds of this program, one of them over an
// earlier digester, must print the same lines (bench/digest/diff.sh builds and compares them).
//
//   digest_diff [--seed=N] [--count=N] [--profiles=a,b,..] [--show=I --profile=P]
//
// A line is "<profile> <index> <hash>"; --show prints the statement and, for each flag word,
// everything the digester returned, to find what differs.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest/digest.h"
#include "core/digest/settings.h"

namespace {

namespace d = zr::core::digest;

// Fragments that Statement joins at random, so that lexing edge cases meet at their borders:
// quotes and doubled quotes, dollar quotes, parameters, numbers in several bases, comments and
// comment tags, identifiers starting with the default collapsible prefixes, and byte sequences
// outside ASCII. Statement picks with pick(kTokenCount), so adding, removing or reordering an
// entry changes which statement every index yields.
const char* const kTokens[] = {"select",
                               "SELECT",
                               "from",
                               "FROM",
                               "where",
                               "insert",
                               "INSERT",
                               "into",
                               "values",
                               "value",
                               "update",
                               "UPDATE",
                               "set",
                               "in",
                               "IN",
                               "(",
                               ")",
                               "((",
                               "))",
                               "[",
                               "]",
                               "array",
                               "ARRAY",
                               ",",
                               ";",
                               "; ",
                               " ",
                               "  ",
                               "\t",
                               "\r\n",
                               "\n",
                               "'",
                               "''",
                               "'abc'",
                               "'a''b'",
                               "E'a\\'b'",
                               "e'\\\\'",
                               "'\\'",
                               "$$x$$",
                               "$tag$y$tag$",
                               "$a$",
                               "$1",
                               "$12",
                               "$",
                               "1",
                               "42",
                               "0x1F",
                               "0b101",
                               "0X1",
                               "0x",
                               "1e5",
                               "1e",
                               "1E+3",
                               "-3",
                               "+",
                               "-",
                               ".",
                               ".5",
                               "1.",
                               "1.5",
                               "t.5",
                               "a",
                               "b",
                               "x",
                               "tmp_12",
                               "TMP_a1b2",
                               "temp_x",
                               "tmp_",
                               "tMp_7",
                               "TeMP_z",
                               "\xc3\xa9t_x",
                               "\xc3\x89T_1",
                               "x_1f",
                               "col_deadbeef7",
                               "user_0a1b2c3d",
                               "cafe1",
                               "a1b2",
                               "t9",
                               "id1",
                               "t1_2",
                               "_",
                               "abc_def",
                               "x_1a2b",
                               "_ab1",
                               "\"Name\"",
                               "\"TMP_9\"",
                               "\"a1b\"",
                               "\"x",
                               "\"",
                               "`t1`",
                               "`",
                               "[User_42]",
                               "[",
                               "/*",
                               "*/",
                               "/**/",
                               "/* */",
                               "/* app=x */",
                               "/* a=b c=d uuid=1 */",
                               "/*app=Web-01*/",
                               "/* [User=Jane.Doe] x=  y=1 */",
                               "/* a==1 b=2 */",
                               "/*!40101 ",
                               "/*!",
                               "--",
                               "-- c\n",
                               "--x\n",
                               "#",
                               "# c\n",
                               "null",
                               "NULL",
                               "is null",
                               "is not null",
                               "= null",
                               "=null",
                               "true",
                               "FALSE",
                               "case",
                               "CASE",
                               "when",
                               "then",
                               "else",
                               "end",
                               "END",
                               "join",
                               "JOIN",
                               "limit",
                               "order",
                               "by",
                               "group",
                               "having",
                               "union",
                               "for",
                               "offset",
                               "explain",
                               "with",
                               "replace",
                               "=",
                               "<",
                               ">",
                               "<>",
                               "!=",
                               ":=",
                               "::int",
                               "::",
                               "!",
                               "?",
                               "??",
                               "%",
                               "*",
                               "/",
                               "field",
                               "FIELD(",
                               "escape",
                               "like",
                               "start_replication",
                               "START_REPLICATION",
                               "slot",
                               "SLOT",
                               "0/16B3748",
                               "\xc3\x89",
                               "\xe2\x80\xa8",
                               "\xc2\xa0",
                               "\xa0",
                               "\xc8\xba",
                               "\xc4\xb0",
                               "\xff",
                               "\x7f",
                               "B'01'",
                               "X'ff'",
                               "N'x'",
                               "_utf8'a'",
                               "_latin1 \"b\"",
                               "Foo",
                               "BAR_baz",
                               "a$b",
                               "x.y",
                               "a . b",
                               "f(x)",
                               "(select 1)",
                               "(SELECT a FROM t)",
                               "(select",
                               "in (1, 2)",
                               "in ($1, $2)",
                               "in (a, b)",
                               "in (select id from t)",
                               "in ()",
                               "values (1, 'a')",
                               "values (1),(2)",
                               "VALUES(",
                               "(?)",
                               "(a, b)",
                               "(1, 2), (3, 4)",
                               "array[1,2]",
                               "array[[1],[2]]",
                               "ARRAY['a]']",
                               "( $1 )",
                               "select * from t where a = 1 and b = 2 and c = 3 order by d",
                               "insert into t (a, b) values (1, 2)",
                               "update t set a = 'x', b = 2 where id = 3",
                               "select a, b, c, d from x",
                               "SELECT CASE WHEN a = 1 THEN 'x' ELSE 'y' END FROM t",
                               "from public.users u join orders o on u.id=o.uid"};

// The byte source for random-byte statements and single-byte mutations. Every pick uses sizeof
// kAlphabet - 1, which leaves out the terminating NUL, so no generated statement contains a zero
// byte.
const char kAlphabet[] = "abcXYZef_019$'\"`()[],;.:=<>!?*/-+#% \t\n\\\xa0\xc3\x89\xff";

// The flag words every statement is digested under, and how many random ones follow them.
const uint32_t kFlagWords[] = {0x0,     0x4,      0x14,     0x4014,   0x4000,  0x20,     0x80,    0x200,
                               0x40000, 0x100000, 0x400000, 0x20000,  0x8000,  0x2000,   0xC00,   0x1000,
                               0x10000, 0x240,    0x280100, 0x7E01E0, 0x2,     0x12,     0x8,     0x1E,
                               0x42A4,  0x1C2A4,  0x5E02BC, 0x3A0014, 0x402A0, 0x220204, 0x80040, 0x2C00};
// Added to the 32 fixed words, this gives 36 digests of every statement under every profile.
constexpr int kRandomFlagWords = 4;

// The settings of one profile. Over a digester whose settings are still process-wide
// (ZR_DIGEST_DIFF_GLOBALS, set by diff.sh for such a base) the same steps write the globals.
class Knobs {
 public:
#ifdef ZR_DIGEST_DIFF_GLOBALS
  // With process-wide settings there is nothing to reset: the globals keep whatever the previous
  // profile wrote, which is why Defaults writes every setting explicitly.
  void Reset() {}
  void SetMaxDigestLen(int64_t n) { d::SetMaxDigestLen(n); }
  // Writes the length field directly, bypassing the setter that SetMaxDigestLen calls; Defaults
  // sets it to -1 and the tags profile to 30.
  void SetMaxCut(int64_t n) { d::maxDigestLength = n; }
  void SetCollapsibleIdPrefix(const std::vector<std::string>& p) { d::SetCollapsibleIdPrefix(p); }
  void SetStopwords(const std::vector<std::string>& w) { d::SetStopwords(w); }
  void SetDigestFlagTriggers(uint32_t f, const std::vector<std::string>& t) { d::SetDigestFlagTriggers(f, t); }
  // The returned status is dropped; the profiles pass fixed expressions only.
  void SetColumnStripRegexp(std::string_view e) { (void)d::SetColumnStripRegexp(e); }
  void SetTablesStripRegexp(std::string_view e) { (void)d::SetTablesStripRegexp(e); }
  void SetWhereClauseStripRegexp(std::string_view e) { (void)d::SetWhereClauseStripRegexp(e); }
  // Clears the held table and where expressions outright, instead of passing an empty expression
  // to their setters.
  void NoTablesOrWhereRegexp() {
    d::tablesStripRegexp.reset();
    d::whereStripRegexp.reset();
  }
  void SetPreserveLiteralRegexp(std::string_view e) { (void)d::SetPreserveLiteralRegexp(e); }
  void SetDenylistedTags(const std::vector<std::string>& n) { d::SetDenylistedTags(n); }
  void SetAllowlistedTags(const std::vector<std::string>& n) { d::SetAllowlistedTags(n); }
  void SetDelimiters(std::string_view v) { (void)d::tagDelimiters.Set(v); }
  d::DigestResult Digest(std::span<char> q, uint32_t flags) const { return d::Digest(q, flags); }
#else
  // Starts each profile from freshly constructed Settings, then Defaults writes the same values as
  // the globals path, so both builds see identical configurations.
  void Reset() { s_ = d::Settings(); }
  void SetMaxDigestLen(int64_t n) { s_.SetMaxDigestLen(n); }
  void SetMaxCut(int64_t n) { s_.maxDigestLength = n; }
  void SetCollapsibleIdPrefix(const std::vector<std::string>& p) { s_.SetCollapsibleIdPrefix(p); }
  void SetStopwords(const std::vector<std::string>& w) { s_.SetStopwords(w); }
  void SetDigestFlagTriggers(uint32_t f, const std::vector<std::string>& t) { s_.SetDigestFlagTriggers(f, t); }
  void SetColumnStripRegexp(std::string_view e) { (void)s_.SetColumnStripRegexp(e); }
  void SetTablesStripRegexp(std::string_view e) { (void)s_.SetTablesStripRegexp(e); }
  void SetWhereClauseStripRegexp(std::string_view e) { (void)s_.SetWhereClauseStripRegexp(e); }
  void NoTablesOrWhereRegexp() {
    s_.tablesStripRegexp.reset();
    s_.whereStripRegexp.reset();
  }
  void SetPreserveLiteralRegexp(std::string_view e) { (void)s_.SetPreserveLiteralRegexp(e); }
  void SetDenylistedTags(const std::vector<std::string>& n) { s_.tagLists->SetDenylisted(n); }
  void SetAllowlistedTags(const std::vector<std::string>& n) { s_.tagLists->SetAllowlisted(n); }
  // Parses the delimiters through the flag type, as a command line would, and copies the parsed
  // value in; the globals path calls Set on the global flag itself, so both paths parse the same
  // way.
  void SetDelimiters(std::string_view v) {
    d::delimitersFlag f;
    (void)f.Set(v);
    s_.tagDelimiters = f.Value();
  }
  // Passes the instance's settings explicitly; the globals path passes none, and both must return
  // the same result for the hashes to match.
  d::DigestResult Digest(std::span<char> q, uint32_t flags) const { return d::Digest(s_, q, flags); }

 private:
  // The one Settings object, rewritten by each profile's apply before that profile's statements
  // are digested.
  d::Settings s_;
#endif
};

// The single instance: a profile's apply writes it and Run reads it, so profiles run one at a
// time, each apply before its digests.
Knobs knobs;

// A name plus the function that configures knobs for it; the name is the first field of every
// output line and what --profiles and --profile match against.
struct Profile {
  const char* name;
  // Captureless lambdas in kProfiles convert to this plain function pointer.
  void (*apply)();
};

// The baseline every profile starts from. Every knob is set, even to empty, because under the
// globals build Reset does nothing. Without this, for example, the stopwords profile's list would
// still be in force when emptystop runs.
void Defaults(int64_t maxLen = 2048) {
  knobs.Reset();
  knobs.SetMaxDigestLen(maxLen);
  knobs.SetMaxCut(-1);
  knobs.SetCollapsibleIdPrefix({"temp_", "tmp_"});
  knobs.SetStopwords({});
  knobs.SetDigestFlagTriggers(0, {});
  knobs.SetColumnStripRegexp("");
  knobs.NoTablesOrWhereRegexp();
  knobs.SetPreserveLiteralRegexp("");
  knobs.SetDenylistedTags({"uuid"});
  knobs.SetAllowlistedTags({});
  knobs.SetDelimiters("= ");
}

// Runs and prints in this order. Each entry changes a few knobs from Defaults; emptystop and
// emptyprefix put an empty string into a list, and short and limit100 lower the length limit.
const Profile kProfiles[] = {
    {"defaults", [] { Defaults(); }},
    {"short", [] { Defaults(37); }},
    {"limit100", [] { Defaults(100); }},
    {"stopwords",
     [] {
       Defaults();
       knobs.SetStopwords({"from", "?)", "where x"});
     }},
    {"emptystop",
     [] {
       Defaults(60);
       knobs.SetStopwords({"select", ""});
     }},
    {"regexps",
     [] {
       Defaults();
       knobs.SetColumnStripRegexp("a|select");
       knobs.SetTablesStripRegexp("from [a-z]");
       knobs.SetWhereClauseStripRegexp("where|b");
     }},
    {"triggers",
     [] {
       Defaults();
       knobs.SetDigestFlagTriggers(0x402A0, {"select *", "FROM  t", "zz"});
     }},
    {"preserve",
     [] {
       Defaults(80);
       knobs.SetPreserveLiteralRegexp("[a-z]+_id|\\p{L}+1");
     }},
    {"preserveall",
     [] {
       Defaults();
       knobs.SetPreserveLiteralRegexp("*");
     }},
    {"prefixes",
     [] {
       Defaults();
       knobs.SetCollapsibleIdPrefix({"\xc3\x89t_", "a", "TMP_", "x_1"});
     }},
    {"emptyprefix",
     [] {
       Defaults(50);
       knobs.SetCollapsibleIdPrefix({"tmp", ""});
     }},
    {"tags",
     [] {
       Defaults();
       knobs.SetAllowlistedTags({"app", "a"});
       knobs.SetDelimiters(":,");
       knobs.SetMaxCut(30);
     }},
    {"noprefix",
     [] {
       Defaults(64);
       knobs.SetCollapsibleIdPrefix({});
       knobs.SetDenylistedTags({});
     }},
};

// Reads the same corpus file as the digest bench, one JSON object per line, and keeps only each
// line's text. A missing file gives an empty vector, and Statement then falls back to "select 1".
// A line that is not valid JSON makes nlohmann's parse throw.
std::vector<std::string> LoadCorpus() {
  std::vector<std::string> out;
  std::ifstream in(std::string(ZR_SOURCE_DIR) + "/testdata/digest/corpus.jsonl");
  std::string line;
  while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line)["text"].get<std::string>());
  return out;
}

// The statement with index i: a function of the seed and i only.
std::string Statement(uint64_t seed, uint64_t i, const std::vector<std::string>& corpus) {
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ULL + i);
  // Callers always pass a nonzero n: corpus.size() only when the corpus is non-empty, s.size() + 1
  // always. Every call consumes one value from rng, so reordering picks changes all later
  // statements.
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  constexpr size_t kTokenCount = sizeof kTokens / sizeof kTokens[0];
  std::string s;
  // Out of ten draws: 0 to 3 give token soup (40%), 4 random bytes, 5 to 7 a mutated corpus
  // statement (30%), 8 a repetition and 9 compound statements.
  switch (pick(10)) {
    case 0:
    case 1:
    case 2:
    case 3: {  // token soup
      // One time in eight a soup of up to 300 tokens, otherwise up to 40; the inner pick(8) runs
      // first.
      const size_t n = 1 + pick(pick(8) == 0 ? 300 : 40);
      for (size_t k = 0; k < n; ++k) {
        s += kTokens[pick(kTokenCount)];
        // Draws 0 or 1 out of 5, so a space follows two tokens in five.
        if (pick(5) < 2) s += ' ';
      }
      break;
    }
    case 4: {  // random bytes
      const size_t n = 1 + pick(200);
      // Between 1 and 200 bytes from kAlphabet.
      for (size_t k = 0; k < n; ++k) s += kAlphabet[pick(sizeof kAlphabet - 1)];
      break;
    }
    case 5:
    case 6:
    case 7: {  // a corpus statement, mutated
      s = corpus.empty() ? std::string("select 1") : corpus[pick(corpus.size())];
      // Zero to five edits; the loop also stops once deletions empty the string.
      const size_t edits = pick(6);
      for (size_t k = 0; k < edits && !s.empty(); ++k) {
        // at ranges over [0, size], so an insertion can also append at the end.
        const size_t at = pick(s.size() + 1);
        switch (pick(4)) {
          case 0: s.insert(at, kTokens[pick(kTokenCount)]); break;
          // at is clamped to the last byte so the erase start stays valid, and erase stops at the
          // end. With size 5 and at 5, for example, erasing starts at 4 and removes only the last
          // byte.
          case 1: s.erase(std::min(at, s.size() - 1), 1 + pick(4)); break;
          case 2:
            // Replacement needs an existing byte, so at == size leaves the string unchanged.
            if (at < s.size()) s[at] = kAlphabet[pick(sizeof kAlphabet - 1)];
            break;
          default: s.insert(at, 1, kAlphabet[pick(sizeof kAlphabet - 1)]); break;
        }
      }
      break;
    }
    case 8: {  // a repetition, sometimes long
      // The unit is one or two tokens.
      const std::string unit = pick(2) ? std::string(kTokens[pick(kTokenCount)]) + kTokens[pick(kTokenCount)]
                                       : std::string(kTokens[pick(kTokenCount)]);
      // One time in twenty up to 3000 repeats, otherwise up to 60.
      const size_t n = 1 + pick(pick(20) == 0 ? 3000 : 60);
      for (size_t k = 0; k < n; ++k) s += unit;
      break;
    }
    // One to four corpus statements, each followed by ";" or "; ". A part is wrapped as a subquery
    // on draw 0, in an IN list on draw 1, and left as is on draws 2 and 3.
    default: {  // several statements, or a statement inside a subquery or list
      const size_t n = 1 + pick(4);
      for (size_t k = 0; k < n; ++k) {
        std::string part = corpus.empty() ? std::string("select 1") : corpus[pick(corpus.size())];
        switch (pick(4)) {
          case 0: part = "select (" + part + ") from t"; break;
          case 1: part = "x in (" + part + ")"; break;
          default: break;
        }
        s += part;
        s += pick(2) ? "; " : ";";
      }
      break;
    }
  }
  return s;
}

// XORs each byte into h and multiplies by a fixed odd constant, then folds in the field's length
// the same way. The length step separates neighbouring fields, so digest "ab" with verb "" mixes
// differently from digest "a" with verb "b".
uint64_t Mix(uint64_t h, std::string_view s) {
  for (const char c : s) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001B3ULL;
  return (h ^ s.size()) * 0x100000001B3ULL;
}

// Everything the comparison covers for one digest call.
struct Outcome {
  std::string digest, verb, comments, tags;
  bool truncated;
};

Outcome Run(const std::string& text, uint32_t flags) {
  // Exactly the statement's size, so a write past its end is caught under AddressSanitizer.
  std::unique_ptr<char[]> buf(new char[text.size() + 1]);
  std::memcpy(buf.get(), text.data(), text.size());
  // The digester is given a writable span over the copy. Each flag word gets a fresh copy of text,
  // so every call starts from the original bytes.
  const d::DigestResult r = knobs.Digest(std::span<char>(buf.get(), text.size()), flags);
  // Copied into owned strings, so the outcome does not depend on buf, which is freed on return.
  Outcome o{std::string(r.digest), r.verb, r.comments, {}, r.truncated};
  // Tags are flattened as name=value; in the order returned, so a change in tag order changes the
  // hash.
  for (const auto& t : r.tags) o.tags += t.Name + "=" + t.Value + ";";
  return o;
}

// The 32 fixed words come first, in table order, followed by four random words from a second
// generator. Its seed multiplier differs from Statement's, so the two streams are not the same.
std::vector<uint32_t> FlagWords(uint64_t seed, uint64_t i) {
  std::vector<uint32_t> words(std::begin(kFlagWords), std::end(kFlagWords));
  std::mt19937_64 rng(seed * 0xC2B2AE3D27D4EB4FULL + i);
  // The mask keeps bits 1 to 22 only.
  for (int k = 0; k < kRandomFlagWords; ++k) words.push_back(static_cast<uint32_t>(rng()) & 0x7FFFFE);
  return words;
}

// Prints printable ASCII as is and every other byte as \xNN. The backslash is escaped too, so the
// output cannot be confused: a literal backslash prints as \x5c.
void PrintEscaped(const std::string& s) {
  for (const char c : s) {
    const auto b = static_cast<uint8_t>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      std::putchar(c);
    } else {
      std::printf("\\x%02x", b);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Without arguments: seed 1, 10000 statements per profile, every profile.
  uint64_t seed = 1, count = 10000;
  // Negative means listing mode; zero or more selects one statement to show.
  int64_t show = -1;
  std::string profiles, showProfile;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--seed=")) {
      // Base 0, so decimal, 0x hex and leading-zero octal are all accepted.
      seed = std::strtoull(argv[i] + 7, nullptr, 0);
    } else if (a.starts_with("--count=")) {
      count = std::strtoull(argv[i] + 8, nullptr, 0);
    } else if (a.starts_with("--profiles=")) {
      profiles = std::string(a.substr(11));
    } else if (a.starts_with("--show=")) {
      show = std::strtoll(argv[i] + 7, nullptr, 0);
    } else if (a.starts_with("--profile=")) {
      showProfile = std::string(a.substr(10));
    } else {
      std::fprintf(stderr, "usage: digest_diff [--seed=N] [--count=N] [--profiles=a,b] [--show=I --profile=P]\n");
      return 2;
    }
  }
  const std::vector<std::string> corpus = LoadCorpus();
  for (const Profile& p : kProfiles) {
    // In show mode only the profile named by --profile runs, so --show without --profile prints
    // nothing. Otherwise an empty --profiles runs all profiles. A non-empty one is wrapped in
    // commas before the search, so "tags,short" becomes ",tags,short,", and ",short," matches it
    // while a name that merely contains "short" would not.
    if (show >= 0
            ? showProfile != p.name
            : !profiles.empty() && ("," + profiles + ",").find("," + std::string(p.name) + ",") == std::string::npos) {
      continue;
    }
    // Must come before any digest of this profile, since knobs is shared.
    p.apply();
    // Show mode covers exactly index show; listing covers 0 to count - 1.
    const uint64_t from = show >= 0 ? static_cast<uint64_t>(show) : 0;
    const uint64_t to = show >= 0 ? from + 1 : count;
    for (uint64_t i = from; i < to; ++i) {
      const std::string text = Statement(seed, i, corpus);
      // Each statement's hash starts from the same fixed value and folds in all 36 outcomes.
      uint64_t h = 0xCBF29CE484222325ULL;
      if (show >= 0) {
        std::printf("statement %" PRIu64 " (%zu bytes): ", i, text.size());
        PrintEscaped(text);
        std::printf("\n");
      }
      for (const uint32_t f : FlagWords(seed, i)) {
        const Outcome o = Run(text, f);
        if (show >= 0) {
          // One line per flag word, with the digest indented on the next line, so the two builds'
          // show output can be compared line by line.
          std::printf("0x%06x truncated=%d verb=%s tags=%s comments=", f, o.truncated ? 1 : 0, o.verb.c_str(),
                      o.tags.c_str());
          PrintEscaped(o.comments);
          std::printf("\n  ");
          PrintEscaped(o.digest);
          std::printf("\n");
        }
        // Folds digest, verb, tags and comments in that order, then XORs the truncated flag into
        // the lowest bit. Word order matters because h carries over from one word to the next.
        h = Mix(Mix(Mix(Mix(h, o.digest), o.verb), o.tags), o.comments) ^ (o.truncated ? 1 : 0);
      }
      // Only listing mode prints hash lines, in the form "<profile> <index> <16 hex digits>".
      if (show < 0) std::printf("%s %" PRIu64 " %016" PRIx64 "\n", p.name, i, h);
    }
  }
  return 0;
}
