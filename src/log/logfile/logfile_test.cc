/*
 * Tests the rotating log file writer against real files in a fresh temporary directory, with a
 * fake clock frozen at a known minute so that backup names can be predicted. SetUp makes the
 * directory with mkdtemp and places the log at agent_42.log inside it. The helpers open a writer
 * with neither descriptor captured, plant and read whole files, and build backup names. The cases
 * cover size-triggered rotation, backup counters within one minute and across a restart, pruning
 * of old backups, parsing of backup names, reopening after the file vanishes, returned opening
 * errors, refusals in shared directories, the new file's mode and stderr capture.
 */
#include "log/logfile/logfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zr::log::logfile {
namespace {

namespace fs = std::filesystem;
using platform::clock::FakeClock;
using platform::clock::Time;
using namespace std::chrono_literals;

// 2021-03-04 05:06:30 UTC: rotations now are stamped 20210304.0506.
constexpr Time kStart =
    Time(std::chrono::sys_days(std::chrono::year(2021) / 3 / 4).time_since_epoch() + 5h + 6min + 30s);
// The stamp must be kStart's minute as YYYYMMDD.hhmm. The 30 seconds are dropped, so 05:06:30
// gives 0506 until the clock passes 05:07.
constexpr const char* kStamp = "20210304.0506";

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX of the template in place, which is why it gets the string's
    // writable buffer. It returns null on failure, and the ASSERT then stops SetUp before dir_ is
    // set.
    std::string tmpl = (fs::temp_directory_path() / "logfile_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "agent_42.log").string();
  }
  // Removes the log together with every backup and planted file, so no case sees another's
  // leftovers.
  void TearDown() override { fs::remove_all(dir_); }

  // EXPECT and not ASSERT, because an ASSERT cannot return a value here. On failure the helper
  // returns null, and each caller's ASSERT_TRUE stops the test.
  std::unique_ptr<LogFileWriter> Open(int64_t maxSize, int maxBackups) {
    auto w = New(path_, maxSize, maxBackups, false, false, clock_);
    EXPECT_TRUE(w.has_value()) << w.error().Text();
    return w ? std::move(*w) : nullptr;
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The default ofstream mode truncates, so the file holds exactly the given content.
  static void Put(const std::string& p, std::string_view content) { std::ofstream(p, std::ios::binary) << content; }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Builds the backup naming form fileName + "." + suffix, where the suffix is a stamp and,
  // optionally, a counter.
  std::string Backup(std::string_view suffix) const { return path_ + "." + std::string(suffix); }

  FakeClock clock_{kStart};
  fs::path dir_;
  std::string path_;
};

// existing is the byte count planted in the log before it is opened, and write is the size of the
// single Write that follows.
struct SizeCase {
  const char* name;
  int64_t maxSize;
  size_t existing;
  size_t write;
  bool rotates;
};
// gtest calls this to print a failing parameter, so it shows the case's name instead of the raw
// fields.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class LogFileSizeTest : public LogFileTest, public ::testing::WithParamInterface<SizeCase> {};

// MaxBackups is 0, so no backup is ever removed and only the rotation itself is checked. In every
// case the reported count is the whole write, never a part of it.
TEST_P(LogFileSizeTest, RotatesWhenTheWriteWouldPassTheLimit) {
  const SizeCase& c = GetParam();
  Put(path_, std::string(c.existing, 'o'));
  auto w = Open(c.maxSize, 0);
  ASSERT_TRUE(w);
  auto n = w->Write(std::string(c.write, 'n'));
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, c.write);
  if (c.rotates) {
    EXPECT_EQ(Read(Backup(kStamp)), std::string(c.existing, 'o'));
    EXPECT_EQ(Read(path_), std::string(c.write, 'n'));
  } else {
    EXPECT_FALSE(fs::exists(Backup(kStamp)));
    EXPECT_EQ(Read(path_), std::string(c.existing, 'o') + std::string(c.write, 'n'));
  }
}

// Traced: 990 + 20 = 1010 is above 1000, so the file rotates. 990 + 10 = 1000 only reaches the
// limit, so it does not. A limit of 0 or -1 turns rotation off. An empty file with limit 10 still
// rotates for a 20-byte write, and the whole 20 bytes then land in the new file.
INSTANTIATE_TEST_SUITE_P(Cases, LogFileSizeTest,
                         ::testing::Values(SizeCase{"passes_limit", 1000, 990, 20, true},
                                           SizeCase{"reaches_limit_exactly", 1000, 990, 10, false},
                                           SizeCase{"no_limit_zero", 0, 990, 20, false},
                                           SizeCase{"no_limit_negative", -1, 990, 20, false},
                                           SizeCase{"oversized_write_into_empty_file", 10, 0, 20, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Limit 10 and writes of 10 bytes each. 'a' fits in the empty file (0 + 10 is not above 10). 'b'
// rotates 'a' to the bare stamp, 'c' rotates 'b' to .1 and 'd' rotates 'c' to .2, because all of
// these fall in the same minute.
TEST_F(LogFileTest, RotationsWithinOneMinuteCount) {
  auto w = Open(10, 0);
  ASSERT_TRUE(w);
  for (char c : std::string("abcd")) ASSERT_TRUE(w->Write(std::string(10, c)));
  // The first write filled the empty file; each later one rotated.
  EXPECT_EQ(Read(Backup(kStamp)), std::string(10, 'a'));
  EXPECT_EQ(Read(Backup(std::string(kStamp) + ".1")), std::string(10, 'b'));
  EXPECT_EQ(Read(Backup(std::string(kStamp) + ".2")), std::string(10, 'c'));
  EXPECT_EQ(Read(path_), std::string(10, 'd'));

  // A new minute gives a new stamp, so the counter starts again with the bare name.
  clock_.Advance(1min);
  ASSERT_TRUE(w->Write(std::string(10, 'e')));
  EXPECT_EQ(Read(Backup("20210304.0507")), std::string(10, 'd'));
  EXPECT_EQ(Read(path_), std::string(10, 'e'));
}

// Only .2 exists on disk, yet the rotation takes .3 rather than the free bare stamp. The writer
// continues after the highest counter it finds.
TEST_F(LogFileTest, RestartContinuesTheCounterOnDisk) {
  Put(Backup(std::string(kStamp) + ".2"), "older");
  Put(path_, std::string(10, 'x'));
  auto w = Open(10, 0);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("y"));
  EXPECT_EQ(Read(Backup(std::string(kStamp) + ".3")), std::string(10, 'x'));
  EXPECT_EQ(Read(Backup(std::string(kStamp) + ".2")), "older");
}

// kept counts the backups after one rotation, including the one that rotation creates.
struct BackupsCase {
  const char* name;
  int maxBackups;
  int existing;
  int kept;  // backups after one rotation
};
void PrintTo(const BackupsCase& c, std::ostream* os) { *os << c.name; }

class LogFileBackupsTest : public LogFileTest, public ::testing::WithParamInterface<BackupsCase> {};

TEST_P(LogFileBackupsTest, KeepsTheNewest) {
  const BackupsCase& c = GetParam();
  // Older minutes, and counters within the newest one: 20200101.0000, .0001, ... and .0006.1.
  std::vector<std::string> existing;
  for (int i = 0; i < c.existing; ++i) {
    // For 7 files this plants 20200101.0000 to .0005, then 20200101.0005.1 as the newest. For 2
    // files it plants .0000 and .0005.1.
    existing.push_back(i + 1 == c.existing ? "20200101.0005.1" : "20200101.000" + std::to_string(i));
  }
  for (const auto& s : existing) Put(Backup(s), s);
  Put(path_, std::string(10, 'x'));
  // This name does not parse as a backup, so pruning never touches it.
  Put(path_ + ".old", "kept");
  auto w = Open(10, c.maxBackups);
  ASSERT_TRUE(w);
  // 10 planted bytes plus 1 is above the limit of 10, so this write rotates once and creates a
  // 2021 backup, newer than every planted one.
  ASSERT_TRUE(w->Write("y"));

  std::vector<BackupInfo> left = ListBackups(path_);
  ASSERT_EQ(static_cast<int>(left.size()), c.kept);
  EXPECT_EQ(left[0], (BackupInfo{kStamp, 0}));
  // The survivors are the newest of the old ones.
  for (int i = 1; i < c.kept; ++i) {
    // existing[size - i] walks the planted names from the newest back, matching the order of
    // ListBackups. Rebuilding the name with ".1" works only because 1 is the sole counter planted.
    const std::string& want = existing[existing.size() - static_cast<size_t>(i)];
    EXPECT_EQ(left[static_cast<size_t>(i)].ts + (left[static_cast<size_t>(i)].index ? ".1" : ""), want);
  }
  EXPECT_EQ(Read(path_ + ".old"), "kept");
}

// Traced: 7 + 1 = 8 backups, of which 5 stay (the new one and the 4 newest old ones). A limit of 0
// or -3 removes nothing, so 8 and 3 remain. A limit of 1 keeps only the new backup. 2 + 1 = 3 is
// within 5.
INSTANTIATE_TEST_SUITE_P(Cases, LogFileBackupsTest,
                         ::testing::Values(BackupsCase{"five_of_seven", 5, 7, 5},
                                           BackupsCase{"zero_keeps_all", 0, 7, 8},
                                           BackupsCase{"negative_keeps_all", -3, 2, 3},
                                           BackupsCase{"one_keeps_only_new", 1, 3, 1},
                                           BackupsCase{"below_limit", 5, 2, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// A well-formed name is 8 digits, a dot, 4 digits, then an optional dot and a decimal counter. The
// names here are rejected in turn for: no stamp, 3 or 5 time digits, a letter in the date, an
// empty counter, a letter counter, a counter too large for any 64-bit integer, and two counters.
// The name with another log's prefix is skipped as well.
TEST_F(LogFileTest, ListsOnlyWellFormedBackupsNewestFirst) {
  for (const char* s : {"20210101.0000", "20210101.0000.2", "20210101.0000.10", "20201231.2359.7", "old",
                        "20210101.000", "20210101.00000", "2021010a.0000", "20210101.0000.", "20210101.0000.x",
                        "20210101.0000.99999999999999999999", "20210101.0000.1.2"}) {
    Put(Backup(s), "b");
  }
  Put((dir_ / "other_42.log.20210101.0000").string(), "b");
  std::vector<BackupInfo> got = ListBackups(path_);
  // Within one stamp the counters sort by number, 10 before 2 before the bare name (index 0),
  // although "10" sorts before "2" as text.
  std::vector<BackupInfo> want = {
      {"20210101.0000", 10}, {"20210101.0000", 2}, {"20210101.0000", 0}, {"20201231.2359", 7}};
  EXPECT_EQ(got, want);
}

// Limit 0 means no rotation, so only the check that the path still names the open file is
// exercised. "one\n" went into the removed file and is lost.
TEST_F(LogFileTest, ReopensAFileRemovedOrMovedByHand) {
  auto w = Open(0, 0);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("one\n"));
  fs::remove(path_);
  ASSERT_TRUE(w->Write("two\n"));
  EXPECT_EQ(Read(path_), "two\n");

  // After the rename the old descriptor still points at the moved file, which keeps "two\n". The
  // writer notices and creates a new file at the path.
  fs::rename(path_, path_ + ".moved");
  ASSERT_TRUE(w->Write("three\n"));
  EXPECT_EQ(Read(path_), "three\n");
  EXPECT_EQ(Read(path_ + ".moved"), "two\n");
}

TEST_F(LogFileTest, OpeningErrorsAreReturned) {
  // The parent directory does not exist, so the open fails with ENOENT in the "<op> <path>:
  // <reason>" form.
  auto w = New((dir_ / "missing" / "x.log").string(), 0, 0, false, false, clock_);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "open " + (dir_ / "missing" / "x.log").string() + ": no such file or directory");

  // A writer whose directory disappears reports the error on write and recovers once it is back.
  auto ok = Open(0, 0);
  ASSERT_TRUE(ok);
  // The writer tries to reopen on the next write and fails. That write returns the open error and
  // writes nothing. Once the directory exists again, the following write opens it.
  fs::remove_all(dir_);
  auto n = ok->Write("lost\n");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text(), "open " + path_ + ": no such file or directory");
  fs::create_directory(dir_);
  ASSERT_TRUE(ok->Write("back\n"));
  EXPECT_EQ(Read(path_), "back\n");
}

// In a log directory other users may write, a link or a file they planted at the log's path is
// refused, at the first open and at every later one; the target stays untouched.
TEST_F(LogFileTest, SharedDirectoryRefusesPlantedLinksAndFiles) {
  // 01777 is world-writable with the sticky bit set, which is the kind of directory the refusals
  // apply to.
  fs::permissions(dir_, fs::perms(01777));
  const std::string target = (dir_ / "target").string();
  // The link's target does not exist, so following it with creation would make the target appear.
  // The checks on fs::exists(target) catch that.
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  const std::string refusal = "open " + path_ + ": refusing a symbolic link in a directory writable by other users";
  auto w = New(path_, 0, 0, false, false, clock_);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), refusal);
  EXPECT_FALSE(fs::exists(target));

  // A link that replaces the open file is noticed at the next write and not followed.
  fs::remove(path_);
  // The first link was removed, so this open creates a regular file owned by the test.
  auto ok = Open(0, 0);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(ok->Write("one\n"));
  fs::remove(path_);
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  auto n = ok->Write("two\n");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text(), refusal);
  EXPECT_FALSE(fs::exists(target));
  // Once the link is gone the writer goes on in a file of its own.
  fs::remove(path_);
  ASSERT_TRUE(ok->Write("three\n"));
  EXPECT_EQ(Read(path_), "three\n");

  // chown needs root, so only a root run checks that a file owned by another uid is refused as
  // well.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
    auto theirs = New(path_, 0, 0, false, false, clock_);
    ASSERT_FALSE(theirs.has_value());
    EXPECT_EQ(theirs.error().Text(),
              "open " + path_ + ": refusing a file of uid 65534 in a directory writable by other users");
  }
}

TEST_F(LogFileTest, NewFilesHaveMode0640) {
  // With umask 0 the file's mode is exactly what the writer requests. The umask is restored before
  // the assertions so that a failure cannot leave it changed.
  const mode_t old = ::umask(0);
  auto w = Open(0, 0);
  ::umask(old);
  ASSERT_TRUE(w);
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms(0640));
}

TEST_F(LogFileTest, CapturesStderrIntoEachNewFile) {
  // Duplicates the test process's real stderr, and puts it back when the scope ends, including
  // when an ASSERT returns early.
  struct Restore {
    int saved = ::dup(STDERR_FILENO);
    ~Restore() {
      ::dup2(saved, STDERR_FILENO);
      ::close(saved);
    }
  };
  {
    Restore restore;
    ASSERT_GE(restore.saved, 0);
    // Capturing stderr points descriptor 2 at the log file as soon as it is opened, so "crash\n"
    // is written into the log.
    auto w = New(path_, 10, 0, true, false, clock_);
    ASSERT_TRUE(w.has_value());
    ASSERT_EQ(::write(STDERR_FILENO, "crash\n", 6), 6);
    // 6 + 10 is above 10, so this write rotates "crash\n" into the backup and puts the 10 digits
    // in the new file.
    ASSERT_TRUE((*w)->Write("0123456789"));  // rotates; descriptor 2 follows the new file
    ASSERT_EQ(::write(STDERR_FILENO, "again\n", 6), 6);
  }
  // Read after the scope, once stderr is restored and the writer destroyed.
  EXPECT_EQ(Read(Backup(kStamp)), "crash\n");
  EXPECT_EQ(Read(path_), "0123456789again\n");
}

}  // namespace
}  // namespace zr::log::logfile
