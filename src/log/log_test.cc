/*
 * Tests for the log package: level names, which operations write at which levels and with what
 * tag, the pid rule, message spacing, level clamping and source positions, the untagged
 * LineWriter, local time stamps, concurrent lines, flushing, logfile output and the exit paths.
 * Most tests use the LogTest fixture. Its sink_ keeps each write as one string, so a test can
 * compare whole lines. Its clock_ is fixed at 2021/03/04 05:06:07 UTC, which is why the expected
 * lines below start with that stamp. Exit tests run their body in a child process and match the
 * child's standard error.
 */
#include "log/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "log/testing_log.h"
#include "platform/panic.h"
#include "platform/task/task.h"

namespace zr::log {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

TEST(LogLevelTest, Names) {
  // Levels 0 to 7 have names. Any other value prints as LogLevel(n), for example 8 and -1.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "DISABLED"}, {1, "FATAL"}, {2, "ERROR"},  {3, "WARN"},        {4, "INFO"},
      {5, "VERBOSE"},  {6, "DEBUG"}, {7, "SOURCE"}, {8, "LogLevel(8)"}, {-1, "LogLevel(-1)"}};
  for (const auto& [v, name] : cases) {
    EXPECT_EQ(LogLevel(v).String(), name);
    // Both %v and %s must give the same name as String().
    EXPECT_EQ(platform::gofmt::Sprintf("%v|%s", LogLevel(v), LogLevel(v)), name + "|" + name);
  }
}

// One package operation: what it is called with, the lowest level at which it writes, its tag and
// the message text it writes.
struct OpCase {
  const char* name;
  // Lowest level at which the call writes. 99 is above every tested level, so that case must never
  // write.
  int minLevel;
  const char* tag;
  const char* message;
  std::function<void()> call;
};
// Makes gtest print the case name instead of the struct's bytes.
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

class LogOpsTest : public LogTest, public ::testing::WithParamInterface<OpCase> {};

// Runs the call once at each level from DISABLED to DEBUG. Below minLevel nothing may be written;
// from minLevel up, exactly one line is expected.
TEST_P(LogOpsTest, WritesFromItsLevelUpWithTagAndPidRule) {
  const OpCase& c = GetParam();
  const std::string pid = std::to_string(::getpid());
  for (int level = DISABLED.Int(); level <= DEBUG.Int(); ++level) {
    SCOPED_TRACE(level);
    SetLevel(level);
    // Cleared so that each level's writes are counted on their own.
    sink_->Clear();
    c.call();
    if (level < c.minLevel) {
      EXPECT_TRUE(sink_->Writes().empty());
      continue;
    }
    std::string want = kStamp + std::string(" [") + c.tag + "] ";
    // The pid appears only from INFO up. Warnf writes without a pid at WARN (3) and with one at
    // INFO (4).
    if (level >= INFO.Int()) want += "pid[" + pid + "] ";
    want += c.message;
    // The stamp, tag and message must arrive as a single write, not as pieces.
    ASSERT_EQ(sink_->Writes().size(), 1u) << "one write per line";
    EXPECT_EQ(sink_->Writes()[0], want);
  }
}

// A panic operation's line, and the panic it raises whether or not the line was written.
void ExpectPanic(const std::function<void()>& f, const std::string& text) {
  // Fails if f returns normally. The panic text has no stamp or tag. Only Panicln's text ends in a
  // newline ("boom 1\n").
  try {
    f();
    ADD_FAILURE() << "no panic";
  } catch (const ::zr::Panic& p) {
    EXPECT_EQ(p.Text(), text);
  }
}

// Writef(4 * 99) asks for level 396, which no tested setting reaches. Writef(DISABLED) has
// minLevel 0, so it writes at every level, tagged DISABLED. The Panic cases write their FATAL line
// from ERROR (2) up and panic at every level.
INSTANTIATE_TEST_SUITE_P(
    Ops, LogOpsTest,
    ::testing::Values(
        OpCase{"Debugf", 6, "DEBUG", "a 1 x\n", [] { Debugf("a %d %s", 1, "x"); }},
        OpCase{"Debugln", 6, "DEBUG", "a 1\n", [] { Debugln("a", 1); }},
        OpCase{"ZR_DEBUGF", 6, "DEBUG", "q \"x\"\n", [] { ZR_DEBUGF("q %q", "x"); }},
        OpCase{"Warn", 3, "WARN", "w1 2\n", [] { Warn("w", 1, 2); }},
        OpCase{"Warnf", 3, "WARN", "w 2.50\n", [] { Warnf("w %.2f", 2.5); }},
        OpCase{"Warnln", 3, "WARN", "w true\n", [] { Warnln("w", true); }},
        OpCase{"Print", 4, "INFO", "p\n", [] { Print("p"); }},
        OpCase{"Printf", 4, "INFO", "p [1 2]\n",
               [] {
                 Printf("p %v", std::vector<int>{1, 2});
               }},
        OpCase{"Println", 4, "INFO", "p 3\n", [] { Println("p", 3); }},
        OpCase{"Writef5", 5, "VERBOSE", "v 7\n", [] { Writef(5, "v %d", 7); }},
        OpCase{"Writeln5", 5, "VERBOSE", "v 7\n", [] { Writeln(VERBOSE, "v", 7); }},
        OpCase{"Writef2", 2, "ERROR", "e\n", [] { Writef(ERROR, "e"); }},
        OpCase{"Writef0", 0, "DISABLED", "d\n", [] { Writef(DISABLED, "d"); }},
        OpCase{"Writef99", 99, "", "", [] { Writef(4 * 99, "quiet"); }},
        OpCase{"Panic", 2, "FATAL", "boom1\n", [] { ExpectPanic([] { Panic("boom", 1); }, "boom1"); }},
        OpCase{"Panicf", 2, "FATAL", "boom 1\n", [] { ExpectPanic([] { Panicf("boom %d", 1); }, "boom 1"); }},
        OpCase{"Panicln", 2, "FATAL", "boom 1\n", [] { ExpectPanic([] { Panicln("boom", 1); }, "boom 1\n"); }},
        OpCase{"LoggerWarnf", 3, "WARN", "api 5\n", [] { Logger{}.Warnf("api %d", 5); }},
        OpCase{"LoggerPrint", 4, "INFO", "a1\n", [] { Logger{}.Print("a", 1); }},
        OpCase{"LoggerPrintf", 4, "INFO", "a 1\n", [] { Logger{}.Printf("a %d", 1); }},
        OpCase{"LoggerPrintln", 4, "INFO", "a 1\n", [] { Logger{}.Println("a", 1); }},
        OpCase{"LoggerPanicf", 2, "FATAL", "x\n", [] { ExpectPanic([] { Logger{}.Panicf("x"); }, "x"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// At FATAL (1) the panic line needs level 2, so nothing is written, but the panic is still thrown.
TEST_F(LogTest, PanicAtFatalLevelWritesNothingButStillPanics) {
  SetLevel(FATAL);
  ExpectPanic([] { Panic("quiet"); }, "quiet");
  EXPECT_TRUE(sink_->Writes().empty());
}

struct StyleCase {
  const char* name;
  std::function<void()> call;
  const char* message;
};
void PrintTo(const StyleCase& c, std::ostream* os) { *os << c.name; }

class LogStyleTest : public LogTest, public ::testing::WithParamInterface<StyleCase> {};

TEST_P(LogStyleTest, Message) {
  // WARN is below INFO, so no pid is expected and the message can be compared exactly.
  SetLevel(WARN);
  GetParam().call();
  ASSERT_EQ(sink_->Writes().size(), 1u);
  EXPECT_EQ(sink_->Writes()[0], std::string(kStamp) + " [WARN] " + GetParam().message);
}

// Print-style calls put a space between two operands only when neither is text. So "n=", 1, 2,
// "!", 3 gives "n=1 2!3", and two Errors are spaced. Println-style calls always add spaces. A
// newline is added only if the format does not already end in one. A missing argument prints
// %!d(MISSING).
INSTANTIATE_TEST_SUITE_P(
    Styles, LogStyleTest,
    ::testing::Values(StyleCase{"print_texts_touch", [] { Warn("a", "b"); }, "ab\n"},
                      StyleCase{"print_numbers_spaced", [] { Warn(1, 2, 3); }, "1 2 3\n"},
                      StyleCase{"print_mixed", [] { Warn("n=", 1, 2, "!", 3); }, "n=1 2!3\n"},
                      StyleCase{"print_errors_spaced", [] { Warn(Error("e1"), Error("e2")); }, "e1 e2\n"},
                      StyleCase{"print_string_object", [] { Warn(std::string("s"), 1); }, "s1\n"},
                      StyleCase{"print_nothing", [] { Warn(); }, "\n"},
                      StyleCase{"line_always_spaced", [] { Warnln("a", "b", 1); }, "a b 1\n"},
                      StyleCase{"line_nothing", [] { Warnln(); }, "\n"},
                      StyleCase{"format_keeps_own_newline", [] { Warnf("x\n"); }, "x\n"},
                      StyleCase{"format_from_string", [] { Warnf(std::string("%s!"), "y"); }, "y!\n"},
                      StyleCase{"format_missing_arg", [] { Warnf("%d"); }, "%!d(MISSING)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SetLevelCase {
  int in;
  int stored;
  // Whether the short-file flag, which puts source positions in lines, is expected to be set.
  bool source;
};

TEST_F(LogTest, SetLevelClampsAndSwitchesSourcePositions) {
  // Inputs below 0 are stored as 0. Inputs above 6 are stored as 6 (DEBUG), and from 7 on they
  // also turn on source positions. Going back to 4 turns them off again. Date and time flags stay
  // on in every case.
  const SetLevelCase cases[] = {{-1, 0, false}, {0, 0, false}, {3, 3, false}, {6, 6, false},
                                {7, 6, true},   {9, 6, true},  {4, 4, false}, {-100, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    SetLevel(c.in);
    EXPECT_EQ(Level().Int(), c.stored);
    EXPECT_EQ((OutputLogger().Flags() & LineWriter::kShortFile) != 0, c.source);
    EXPECT_EQ(OutputLogger().Flags() & (LineWriter::kDate | LineWriter::kTime), LineWriter::kDate | LineWriter::kTime);
  }
}

TEST_F(LogTest, SourcePositionIsTheCaller) {
  SetLevel(SOURCE);
  // The calls follow on base+1, base+2 and so on. "int x = 5" takes up base+3, so from the third
  // write on each expected line moves down by one.
  const int base = __LINE__;
  Debugf("a");
  ZR_DEBUGF("b %d", 1);
  int x = 5;
  Warn(x);
  // Println and Writeln with no operands still write a line at SOURCE level.
  Println();
  Writef(DEBUG, "c");
  Writeln(DEBUG);
  Logger{}.Printf("d");
  OutputLogger().Printf("e");
  Debugln(x, x);
  const auto& w = sink_->Writes();
  // Nine calls give nine lines, one each.
  ASSERT_EQ(w.size(), 9u);
  for (size_t i = 0; i < w.size(); ++i) {
    EXPECT_THAT(w[i], StartsWith(std::string(kStamp) +
                                 " log_test.cc:" + std::to_string(base + 1 + i + (i >= 2 ? 1 : 0)) + ": "))
        << w[i];
  }
  // The source position comes before the tag. The pid is still shown because SOURCE is at least
  // INFO.
  EXPECT_EQ(w[2], std::string(kStamp) + " log_test.cc:" + std::to_string(base + 4) + ": [WARN] pid[" +
                      std::to_string(::getpid()) + "] 5\n");
}

// The API client's Logger names its own caller, with or without operands.
TEST_F(LogTest, LoggerSourcePositionIsTheCaller) {
  SetLevel(SOURCE);
  // Each entry records __LINE__ on the same line as its lambda, so the expected position is the
  // line where Logger{} is called.
  struct Call {
    const char* name;
    std::function<void()> fn;
    int line;
  };
  const Call calls[] = {
      {"Print", [] { Logger{}.Print("a", 1); }, __LINE__},
      {"PrintNothing", [] { Logger{}.Print(); }, __LINE__},
      {"Println", [] { Logger{}.Println("a", 1); }, __LINE__},
      {"PrintlnNothing", [] { Logger{}.Println(); }, __LINE__},
      {"Printf", [] { Logger{}.Printf("a %d", 1); }, __LINE__},
      {"Warnf", [] { Logger{}.Warnf("a %d", 1); }, __LINE__},
      {"Panic", [] { ExpectPanic([] { Logger{}.Panic("p", 1); }, "p1"); }, __LINE__},
      {"PanicNothing", [] { ExpectPanic([] { Logger{}.Panic(); }, ""); }, __LINE__},
      {"Panicln", [] { ExpectPanic([] { Logger{}.Panicln("p", 1); }, "p 1\n"); }, __LINE__},
      {"Panicf", [] { ExpectPanic([] { Logger{}.Panicf("p%d", 1); }, "p1"); }, __LINE__},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    c.fn();
    // Copied, because the next iteration's Clear would change the sink's list.
    const auto w = sink_->Writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_THAT(w[0], StartsWith(std::string(kStamp) + " log_test.cc:" + std::to_string(c.line) + ": ")) << w[0];
  }
}

// At the default level ZR_DEBUGF does not write, and the macro does not evaluate its arguments, so
// count() runs only after the level reaches DEBUG.
TEST_F(LogTest, DisabledDebugDoesNotEvaluateMacroArguments) {
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  ZR_DEBUGF("%d", count());
  EXPECT_EQ(evaluated, 0);
  SetLevel(DEBUG);
  ZR_DEBUGF("%d", count());
  EXPECT_EQ(evaluated, 1);
}

// Even at DISABLED, OutputLogger writes stamped lines with no tag or pid. Panicf writes its line
// and then panics. Write passes bytes through with no stamp or newline added.
TEST_F(LogTest, LineWriterWritesUntaggedAtEveryLevel) {
  SetLevel(DISABLED);
  OutputLogger().Printf("sent %d", 3);
  OutputLogger().Println("a", 1);
  OutputLogger().Print("a", "b");
  EXPECT_EQ(sink_->Writes(), (std::vector<std::string>{std::string(kStamp) + " sent 3\n",
                                                       std::string(kStamp) + " a 1\n", std::string(kStamp) + " ab\n"}));
  ExpectPanic([] { OutputLogger().Panicf("p%d", 1); }, "p1");
  EXPECT_EQ(sink_->Writes().back(), std::string(kStamp) + " p1\n");
  ASSERT_TRUE(OutputLogger().Write("raw bytes"));
  EXPECT_EQ(sink_->Writes().back(), "raw bytes");
}

// TZ is set to EST5 (UTC-5) only around each call and then restored to UTC, so only the stamp is
// local. 05:06:07 UTC becomes 00:06:07 on the same date.
TEST_F(LogTest, LocalDateAndTime) {
  ::setenv("TZ", "EST5", 1);
  ::tzset();
  Printf("x");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  ASSERT_EQ(sink_->Writes().size(), 1u);
  EXPECT_THAT(sink_->Writes()[0], StartsWith("2021/03/04 00:06:07 [INFO]"));
  // Just after midnight UTC the local date is still the day before.
  clock_.Set(platform::clock::Time(std::chrono::sys_days(std::chrono::year(2021) / 1 / 1)));
  ::setenv("TZ", "EST5", 1);
  ::tzset();
  Print("y");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_THAT(sink_->Writes()[1], StartsWith("2020/12/31 19:00:00 [INFO]"));
}

// Four threads each write 200 long lines. Each line must arrive whole: the right head, the right
// tail and exactly one newline.
TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Printf("task %d line %d %s", t, i, std::string(64, 'x'));
    });
  }
  for (auto& t : threads) t.join();
  const auto& w = sink_->Writes();
  // 4 × 200 = 800 writes expected.
  ASSERT_EQ(w.size(), static_cast<size_t>(kThreads * kLines));
  const std::string head = std::string(kStamp) + " [INFO] pid[" + std::to_string(::getpid()) + "] task ";
  const std::string tail = " " + std::string(64, 'x') + "\n";
  for (const auto& line : w) {
    ASSERT_TRUE(line.starts_with(head) && line.ends_with(tail) && std::count(line.begin(), line.end(), '\n') == 1)
        << line;
  }
}

TEST_F(LogTest, FlushWaitsForALineInProgress) {
  // BlockingSink signals entered when a write starts, then holds that write until release is set.
  auto blocking = std::make_shared<BlockingSink>();
  OutputLogger().SetOutput(blocking, 0);
  std::thread writer([] { Print("slow"); });
  blocking->entered.get_future().wait();
  // While the line is still being written, a zero-wait Flush reports false. After the writer
  // finishes, it reports true.
  EXPECT_FALSE(OutputLogger().Flush(0ns));
  blocking->release.set_value();
  writer.join();
  EXPECT_TRUE(OutputLogger().Flush(0ns));
}

TEST_F(LogTest, UseLogfileSendsLinesToTheFile) {
  TempDir dir;
  const std::string path = dir.Path() + "/agent_7.log";
  // Opening in a missing directory fails with the error text, and lines keep going to the sink.
  Status bad = UseLogfile(dir.Path() + "/missing/agent_7.log", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Text(), HasSubstr("no such file or directory"));
  Print("still to the sink");
  EXPECT_EQ(sink_->Writes().size(), 1u);

  // The first line is 19 stamp bytes plus " [WARN] first 1\n", which is 35 bytes. The second is 36
  // bytes, and 35 + 36 passes 60, so the file rotates before the second write. The backup is named
  // with the clock's UTC minute, 20210304.0506.
  ASSERT_TRUE(UseLogfile(path, logfile::Options{.MaxSize = 60, .MaxBackups = 2}).has_value());
  SetLevel(WARN);
  Warnf("first %d", 1);
  Warnf("second %d", 2);  // passes 60 bytes: the first goes to a backup
  EXPECT_EQ(ReadFile(path), std::string(kStamp) + " [WARN] second 2\n");
  EXPECT_EQ(ReadFile(path + ".20210304.0506"), std::string(kStamp) + " [WARN] first 1\n");
  // After UseLogfile succeeds, no more lines reach the sink.
  EXPECT_EQ(sink_->Writes().size(), 1u);
}

// The exit paths run in child processes.
class LogExitTest : public LogTest {
 protected:
  // The child writes to its standard error (which the death test reads) with date and time.
  static void ToStderr() {
    // Called inside the child, so only the child's output moves to standard error.
    OutputLogger().SetOutput(std::make_shared<StderrDestination>(), LineWriter::kDate | LineWriter::kTime);
  }
};

struct ExitCase {
  const char* name;
  int level;
  std::function<void()> call;
  int status;
  // Regular expression over the child's standard error.
  const char* output;  // regular expression over the child's standard error
};
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class LogExitCaseTest : public LogExitTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(LogExitCaseTest, EndsTheProcess) {
  const ExitCase& c = GetParam();
  // EXPECT_EXIT runs the block in a child and checks both its exit code and its standard error.
  EXPECT_EXIT(
      {
        ToStderr();
        SetLevel(c.level);
        c.call();
      },
      ::testing::ExitedWithCode(c.status), c.output);
}

// Fatal writes from FATAL up, with a pid from INFO up. At DISABLED it exits with status 1 and
// writes nothing. FatalExit uses the given status and shows the pid even below INFO. A panic in a
// task exits with status 2, and the task trace goes through the logger. pause() keeps the main
// thread waiting until the task ends the process.
INSTANTIATE_TEST_SUITE_P(
    Exits, LogExitCaseTest,
    ::testing::Values(
        ExitCase{"fatal_info", 4, [] { Fatal("bad", 1); }, 1,
                 "^2021/03/04 05:06:07 \\[FATAL\\] pid\\[[0-9]+\\] bad1\n$"},
        ExitCase{"fatalf_warn_no_pid", 3, [] { Fatalf("bad %d", 2); }, 1, "^2021/03/04 05:06:07 \\[FATAL\\] bad 2\n$"},
        ExitCase{"fatalln_fatal", 1, [] { Fatalln("bad", 3); }, 1, "^2021/03/04 05:06:07 \\[FATAL\\] bad 3\n$"},
        ExitCase{"fatal_disabled_silent", 0, [] { Fatal("bad"); }, 1, "^$"},
        ExitCase{"fatalf_disabled_silent", 0, [] { Fatalf("bad"); }, 1, "^$"},
        ExitCase{"logger_fatalln", 4, [] { Logger{}.Fatalln("api"); }, 1, "\\[FATAL\\] pid\\[[0-9]+\\] api\n$"},
        ExitCase{"line_writer_fatalln", 0, [] { OutputLogger().Fatalln("agg", 1); }, 1,
                 "^2021/03/04 05:06:07 agg 1\n$"},
        ExitCase{"fatal_exit_status", 4, [] { FatalExit(3, "api-token flag required.\n"); }, 3,
                 "^2021/03/04 05:06:07 \\[FATAL\\] pid\\[[0-9]+\\] api-token flag required.\n$"},
        ExitCase{"fatal_exit_pid_below_info", 1, [] { FatalExit(7, "x"); }, 7,
                 "^2021/03/04 05:06:07 \\[FATAL\\] pid\\[[0-9]+\\] x\n$"},
        ExitCase{"fatal_exit_disabled_silent", 0, [] { FatalExit(4, "x"); }, 4, "^$"},
        ExitCase{"task_panic_through_logger", 4,
                 [] {
                   platform::task::Go("worker", [] { throw ::zr::Panic("boom"); });
                   for (;;) ::pause();
                 },
                 2, "^2021/03/04 05:06:07 panic: boom\n\ntask worker \\[running\\]:\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Fills a pipe so that the next write to it blocks, and makes it the child's standard error.
void BlockStderr() {
  // The write end is made non-blocking and filled until write fails. Blocking mode is then
  // restored, so the next write to standard error waits forever because nothing reads the pipe.
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string chunk(4096, 'x');
  while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
  }
  ::fcntl(fds[1], F_SETFL, 0);
  ::dup2(fds[1], STDERR_FILENO);
}

// At SOURCE each Fatal form, with or without operands, must name its own entry's line and exit
// with status 1.
TEST_F(LogExitTest, LoggerFatalAtSourceNamesTheCaller) {
  struct Call {
    const char* name;
    void (*fn)();
    int line;
  };
  const Call calls[] = {
      {"Fatal", [] { Logger{}.Fatal("api"); }, __LINE__},     {"FatalNothing", [] { Logger{}.Fatal(); }, __LINE__},
      {"Fatalln", [] { Logger{}.Fatalln("api"); }, __LINE__}, {"FatallnNothing", [] { Logger{}.Fatalln(); }, __LINE__},
      {"Fatalf", [] { Logger{}.Fatalf("api"); }, __LINE__},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ToStderr();
          SetLevel(SOURCE);
          c.fn();
        },
        ::testing::ExitedWithCode(1), "^2021/03/04 05:06:07 log_test.cc:" + std::to_string(c.line) + ": \\[FATAL\\] ");
  }
}

TEST_F(LogExitTest, FatalEndsWithinTheGuardWhenWritingBlocks) {
  // Status 1 comes from Fatalf, which exits before FatalExit is reached. Status 3 comes from
  // FatalExit. In both cases the line write blocks on the full pipe.
  for (int status : {1, 3}) {
    EXPECT_EXIT(
        {
          ToStderr();
          BlockStderr();
          // The guard sleeps on the log's fake clock: step it once the guard waits.
          std::thread([this] {
            // Waits until the exit guard is sleeping, then moves the fake clock past kExitGuard so
            // the guard ends the process with its status.
            clock_.BlockUntilWaiters(1);
            clock_.Advance(kExitGuard);
          }).detach();
          if (status == 1) Fatalf("stuck");
          FatalExit(status, "stuck");
        },
        ::testing::ExitedWithCode(status), "");
  }
}

}  // namespace
}  // namespace zr::log
