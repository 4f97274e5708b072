/*
 * Tests the query log's formats and writer. GoTimeText is checked under several TZ settings and
 * AppendCsvRow's quoting against expected strings. Other tests check that flushes leave the file
 * ending on a row boundary and that Python's csv module reads the rows back unchanged. Open must
 * refuse a bad path, and a planted link or foreign file in a sticky world-writable directory.
 * ScopedTZ swaps the process TZ for one case and restores it afterwards.
 */
#include "agents/queryagent/querylog.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "log/testing_log.h"

namespace zr::agents::queryagent {
namespace {

using platform::clock::Time;

// Records whether TZ was set and to what, so the destructor can restore it or unset it. tzset runs
// on both sides because localtime_r uses the zone the C library has already loaded.
struct ScopedTZ {
  explicit ScopedTZ(const char* tz) {
    const char* old = getenv("TZ");
    had = old != nullptr;
    if (had) saved = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (had) {
      setenv("TZ", saved.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  bool had;
  std::string saved;
};

TEST(GoTimeText, DefaultFormOfATime) {
  struct Case {
    const char* tz;
    int64_t unix, nanos;
    const char* want;
  };
  // These POSIX TZ strings give fixed offsets with no transition rules. "IST-5:30" is five and a
  // half hours east, so 10:00 UTC prints as 15:30 +0530. "PST8" is eight hours west, giving 02:00
  // -0800. The 1 ns and 100000000 ns cases check zero padding and trailing-zero trimming.
  const Case cases[] = {
      {"UTC", 1714557600, 123456000, "2024-05-01 10:00:00.123456 +0000 UTC"},
      {"UTC", 1714557600, 0, "2024-05-01 10:00:00 +0000 UTC"},
      {"UTC", 1714557600, 1, "2024-05-01 10:00:00.000000001 +0000 UTC"},
      {"UTC", 1714557600, 100000000, "2024-05-01 10:00:00.1 +0000 UTC"},
      {"IST-5:30", 1714557600, 0, "2024-05-01 15:30:00 +0530 IST"},
      {"PST8", 1714557600, 5000, "2024-05-01 02:00:00.000005 -0800 PST"},
      {"UTC", 0, 0, "1970-01-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    const Time t = Time(std::chrono::seconds(c.unix)) + std::chrono::nanoseconds(c.nanos);
    EXPECT_EQ(GoTimeText(t), c.want) << c.tz;
  }
}

TEST(AppendCsvRow, QuotesAsGoDoes) {
  struct Case {
    std::string field, want;
  };
  // Each field is followed by a plain "x", so every case also checks the comma separator and the
  // final LF. The multi-byte cases check that leading white space is recognised beyond ASCII, and
  // that a sequence outside the set stays unquoted.
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"trail ", "trail "},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"\xc2\xa0nbsp", "\"\xc2\xa0nbsp\""},
      {"\xe3\x80\x80ideographic", "\"\xe3\x80\x80ideographic\""},
      {"\xe2\x80\x8bzero-width", "\xe2\x80\x8bzero-width"},  // not white space
  };
  for (const auto& c : cases) {
    std::string out;
    const std::array<std::string_view, 2> fields = {c.field, "x"};
    AppendCsvRow(out, fields);
    EXPECT_EQ(out, c.want + ",x\n") << c.field;
  }
}

// Reads the file as it is on disk, so the test sees only what has been flushed, not what is still
// buffered.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(QueryLog, AFlushNeverSplitsARow) {
  log::TempDir dir;
  const std::string path = dir.Path() + "/q.csv";
  auto ql = QueryLog::Open(path, 40);
  ASSERT_TRUE(ql.has_value());
  // Text lengths follow i*7%60. For i=8 that is 56 letters, making a 59-byte row that alone
  // exceeds the 40-byte cap. After every write the file must be empty or end in LF.
  for (int i = 0; i < 30; i++) {
    const std::string text(static_cast<std::size_t>(i * 7 % 60), 'a' + i % 26);
    const std::string id = std::to_string(i);
    const std::array<std::string_view, 2> fields = {id, text};
    ASSERT_TRUE((*ql)->WriteRow(fields).has_value());
    const std::string now = Slurp(path);
    EXPECT_TRUE(now.empty() || now.back() == '\n') << "after row " << i;
  }
  // Flush writes out the last partial buffer. No field here needs quoting, so each of the 30 rows
  // contributes exactly one LF.
  ASSERT_TRUE((*ql)->Flush().has_value());
  const std::string all = Slurp(path);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 30);
  (*ql)->Close();
  // After Close, WriteRow must fail rather than buffer the row.
  const std::array<std::string_view, 1> late = {"x"};
  EXPECT_FALSE((*ql)->WriteRow(late).has_value());
}

// Round-trips rows through an independent CSV reader: a comma, double quotes, an embedded LF, an
// empty field and a leading blank must all come back unchanged. The test is skipped when python3
// is not on PATH.
TEST(QueryLog, PythonsCsvReadsTheRowsBack) {
  if (system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 absent";
  log::TempDir dir;
  const std::string path = dir.Path() + "/q.csv";
  // bufferSize 0 takes the default size, so the three short rows stay buffered until Close writes
  // them.
  auto ql = QueryLog::Open(path, 0);
  ASSERT_TRUE(ql.has_value());
  const std::vector<std::array<std::string, 4>> rows = {
      {"2024-05-01 10:00:00.123456 +0000 UTC", "1", "select ?", "select 1"},
      {"2024-05-01 10:00:01 +0000 UTC", "18446744073709551615", "select ? from t", "select 'a,b', \"q\"\nfrom t"},
      {"2024-05-01 10:00:02 +0000 UTC", "3", "", " leading blank"},
  };
  for (const auto& r : rows) {
    const std::array<std::string_view, 4> f = {r[0], r[1], r[2], r[3]};
    ASSERT_TRUE((*ql)->WriteRow(f).has_value());
  }
  (*ql)->Close();
  // Python's csv module needs newline="" so that quoted LFs inside fields are read as data.
  // json.dumps then gives one comparable line, with embedded quotes and LFs escaped.
  const std::string cmd =
      "python3 -c 'import csv,json,sys; print(json.dumps(list(csv.reader(open(sys.argv[1], newline=\"\")))))' " + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A nonzero exit status means the Python reader raised an error, for instance on malformed
  // quoting.
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(out,
            "[[\"2024-05-01 10:00:00.123456 +0000 UTC\", \"1\", \"select ?\", \"select 1\"], "
            "[\"2024-05-01 10:00:01 +0000 UTC\", \"18446744073709551615\", \"select ? from t\", "
            "\"select 'a,b', \\\"q\\\"\\nfrom t\"], "
            "[\"2024-05-01 10:00:02 +0000 UTC\", \"3\", \"\", \" leading blank\"]]\n");
}

// Open must return an error when the parent directory does not exist.
TEST(QueryLog, OpenFailsOnABadPath) { EXPECT_FALSE(QueryLog::Open("/nonexistent-dir/q.csv", 10).has_value()); }

// A query log in a directory other users may write: a link they planted there (to a file the agent
// would create or append to) or a file of theirs (which they could read) is refused.
TEST(QueryLog, SharedDirectoryRefusesPlantedLinksAndFiles) {
  log::TempDir dir;
  const std::string shared = dir.Path() + "/tmp";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  // Mode 01777 grants write access to everyone and sets the sticky bit, the shared-directory case
  // under test.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string target = dir.Path() + "/target";
  const std::string path = shared + "/q.csv";
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  auto ql = QueryLog::Open(path, 10);
  ASSERT_FALSE(ql.has_value());
  EXPECT_EQ(ql.error().Text(), "open " + path + ": refusing a symbolic link in a directory writable by other users");
  // The refusal must happen before anything is created at the link's target.
  EXPECT_FALSE(std::filesystem::exists(target));
  ::unlink(path.c_str());
  // Changing a file's owner needs root, so the foreign-file case runs only as root, using another
  // uid as the owner.
  if (::geteuid() == 0) {
    std::ofstream(path) << "";
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ql = QueryLog::Open(path, 10);
    ASSERT_FALSE(ql.has_value());
    EXPECT_EQ(ql.error().Text(),
              "open " + path + ": refusing a file of uid 65534 in a directory writable by other users");
    ::unlink(path.c_str());
  }
  // A file of its own there is used.
  ql = QueryLog::Open(path, 10);
  ASSERT_TRUE(ql.has_value()) << ql.error().Text();
}

}  // namespace
}  // namespace zr::agents::queryagent
