/*
 * Exercises the logger from the formatting of one line up to whole files on disk. The LineFormat,
 * Levels and CrLf tests feed tables of input to the internal formatting and parsing functions and
 * compare exact text. The fixture-based tests create loggers or a RotateLogWriter, point them at
 * files in a temporary directory, write, and read the files back. Because log targets, levels, the
 * clock and descriptors 1 and 2 belong to the whole process, the fixture resets that state around
 * each test, and scoped helpers put back descriptors and the time zone.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "logger/logger_internal.h"
#include "test_support/test_support.h"
#ifdef _WIN32
#include "core/win32.h"
#endif

namespace logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using internal::SINGLE_LOG_SIZE;
using testsupport::Put;
using testsupport::Slurp;
using testsupport::TempDir;

// Points a descriptor (1 or 2) at a file for the life of the object.
class Redirect {
 public:
  // The duplicate is taken before the body replaces the descriptor, so the destructor can bring
  // the original back. Flushing first sends text still buffered by stdio to the old target instead
  // of the file.
  Redirect(int fd, const fs::path& to) : fd_(fd), saved_(::dup(fd)) {
    ::fflush(nullptr);
    // Truncation makes each redirect start with an empty file. After dup2 the target descriptor
    // keeps the file open by itself, so f can be closed at once.
    int f = ::open(to.string().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(f, fd);
    ::close(f);
  }
  // Flushes while the descriptor still points at the file, so that buffered output lands there and
  // not on the restored target.
  ~Redirect() {
    ::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  // Owned duplicate of the original descriptor, closed by the destructor once it has been copied
  // back.
  int saved_;
};

// Modes are Linux's: on Windows the log files take their folder's access list.
void ExpectMode([[maybe_unused]] const fs::path& p, [[maybe_unused]] fs::perms want) {
#ifndef _WIN32
  // Compares the complete set of permission bits, so an extra bit fails the test just as a missing
  // one does.
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, want) << p;
#endif
}

// Changes the process's time zone for one scope. The C runtime keeps its own copy of the zone, so
// tzset has to follow the change of TZ on the way in and again on the way out.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) : env_("TZ", tz) { ::tzset(); }

 private:
  // Members are destroyed in reverse order of declaration: env_ goes first and restores TZ, then
  // this destructor makes the runtime read it. Swapping the two members would leave the runtime on
  // the test's zone.
  struct Apply {
    ~Apply() { ::tzset(); }
  } apply_;  // destroyed after env_ restored the zone
  testsupport::ScopedEnv env_;
};

// Resets on both sides, so a test neither depends on what ran before it nor leaks levels, targets
// or a test clock into the next. The directory is a member and therefore exists before SetUp and
// outlasts TearDown.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::ResetProcessState(); }
  void TearDown() override { testsupport::ResetProcessState(); }
  TempDir dir_{"plenx-logger"};
};

// 2026-03-01T12:34:56Z
const auto kT = std::chrono::system_clock::time_point(std::chrono::seconds(1772368496)) + 789ms;

// The 789 ms of kT are dropped, not rounded up to the next second. POSIX TZ offsets have the
// opposite sign to the printed ones: "-5:30" lies east of UTC, so 12:34:56 becomes 18:04:56+05:30.
// A zero offset is printed as Z.
TEST(LineFormat, TimeInLocalZone) {
#ifdef _WIN32
  GTEST_SKIP() << "the zone is given in the POSIX TZ form, which the Windows runtime does not read";
#endif
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2026-03-01T12:34:56Z"},
      {"<+0530>-5:30", "2026-03-01T18:04:56+05:30"},
      {"<-03>3", "2026-03-01T09:34:56-03:00"},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(internal::Rfc3339Local(kT), c.want) << c.tz;
  }
}

TEST(LineFormat, WholeEntry) {
  // Pins the zone so that the expected text does not depend on the machine's setting.
  ScopedTz tz("UTC0");
  // The message is quoted for its spaces and colon, while a single plain word such as Started
  // stays bare. The source path is cut down to its last component.
  EXPECT_EQ(internal::FormatEntry(kT, Level::Info, "Sync period: 43200", "Run",
                                  "/work/src/service/sync.cpp", 123),
            "time=\"2026-03-01T12:34:56Z\" level=info msg=\"Sync period: 43200\" func=Run "
            "file=\"sync.cpp:123\"\n");
  // Unknown caller: func and file are left out.
  EXPECT_EQ(internal::FormatEntry(kT, Level::Warning, "Started", nullptr, nullptr, 0),
            "time=\"2026-03-01T12:34:56Z\" level=warning msg=Started\n");
  // A dotted function name keeps what follows its last dot, so ns.Type.Method is logged as Method.
  EXPECT_EQ(internal::FormatEntry(kT, Level::Error, "x", "ns.Type.Method", "a.cpp", 7),
            "time=\"2026-03-01T12:34:56Z\" level=error msg=x func=Method file=\"a.cpp:7\"\n");
}

// Panic and Fatal share priority 2, Error is 3 and Warning 4. Line breaks inside a message are
// escaped, as in "two\nlines", because a raw one would split the entry into two journal lines.
TEST(LineFormat, JournalLinesCarryTheSyslogPriority) {
  struct Case {
    Level level;
    std::string_view component, msg;
    std::string want;
  } cases[] = {
      {Level::Panic, "lib_db", "gone", "<2>lib_db: gone\n"},
      {Level::Fatal, "", "no service", "<2>no service\n"},
      {Level::Error, "lib_service", "two\nlines\r", "<3>lib_service: two\\x0alines\\x0d\n"},
      {Level::Warning, "lib_websocket", "slow", "<4>lib_websocket: slow\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::JournalLine(c.level, c.component, c.msg), c.want) << c.msg;
}

// One character outside letters, digits and a few marks such as - . _ / @ ^ + puts the whole value
// in quotes. Well-formed UTF-8 also forces the quotes, but its bytes are kept unescaped.
TEST(LineFormat, BareOrQuoted) {
  struct Case {
    // A std::string, not a C string, so that the case with an embedded NUL keeps all 5 of its
    // bytes.
    std::string in;
    std::string want;
  } cases[] = {
      {"ReloadDeviceStatus", "ReloadDeviceStatus"},
      {"a-b.c_d/e@f^g+h09", "a-b.c_d/e@f^g+h09"},
      {"", ""},
      {"two words", "\"two words\""},
      {"a:b", "\"a:b\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nnext\r\t", "\"line\\nnext\\r\\t\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    std::string out;
    internal::AppendValue(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Lines are split at LF alone, so a CR stays in the value, which is then no number, and the line
// is dropped. Spaces stay part of the name, a second '=' or a number beyond int drops the line,
// and the last of two equal names wins. A final line needs no LF.
TEST(Levels, ParseLevelsFile) {
  using M = std::map<std::string, int>;
  struct Case {
    std::string content;
    M want;
  } cases[] = {
      {"lib_db=5\n", M{{"lib_db", 5}}},
      {"lib_db=5\r\n", M{}},
      {"lib_ipc=3\r\nlib_db=5", M{{"lib_db", 5}}},
      {"lib_db=5\nlib_db=2\n", M{{"lib_db", 2}}},
      {" lib_db=5\nlib_ipc =6\nlib_x= 1\n", M{{" lib_db", 5}, {"lib_ipc ", 6}}},
      {"a=1=2\nb=\n=3\nc=x\nd=5x\ne\n", M{{"", 3}}},
      {"f=+4\ng=-1\nh=99999999999\n", M{{"f", 4}, {"g", -1}}},
      {"", M{}},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::ParseLevels(c.content), c.want) << c.content;
}

TEST_F(LoggerTest, ResetAppliesLevelsAndPointsAtTheFileWithCrLf) {
#ifdef _WIN32
  GTEST_SKIP() << "GoogleTest on Windows has only its simple regular expressions";
#endif
  // The loggers exist before the reset, which must therefore change the level and target of
  // loggers already handed out.
  Logger& db = New("lib_levels_db");
  Logger& ipc = New("lib_levels_ipc");
  Logger& own = NewWithPath("lib_levels_own", (dir_.Path() / "own.log").string());
  Put(dir_.Path() / "component.debug", "lib_levels_db=5\nlib_levels_ipc=2\r\n");
  const auto log = dir_.Path() / "service.log";
  ResetLogPathAndLogLevel(log.string(), (dir_.Path() / "component.debug").string());

  EXPECT_EQ(db.GetLevel(), Level::Debug);
  EXPECT_EQ(ipc.GetLevel(), Level::Info);  // its line ends in CR LF
  EXPECT_TRUE(db.Enabled(Level::Debug));
  EXPECT_FALSE(db.Enabled(Level::Trace));
  EXPECT_FALSE(ipc.Enabled(Level::Debug));
  EXPECT_TRUE(ipc.Enabled(Level::Info));

  LOG_DEBUG(db, "debug {}", 1);
  LOG_DEBUG(ipc, "hidden");
  // A logger created with its own path keeps that file when the reset points the others at
  // service.log.
  LOG_INFO(own, "own file");
  std::string content = Slurp(log);
  // MatchesRegex has to match the entire text, so this also proves that neither the hidden entry
  // nor the one for own.log reached this file.
  EXPECT_THAT(content, ::testing::MatchesRegex(
                           "time=\"[^\"]+\" level=debug msg=\"debug 1\" func=TestBody "
                           "file=\"logger_test.cpp:[0-9]+\"\r\n"));
  EXPECT_THAT(Slurp(dir_.Path() / "own.log"), ::testing::HasSubstr("msg=\"own file\""));
  ExpectMode(log, fs::perms::owner_read | fs::perms::owner_write);
}

// An unreadable levels file is no error: the reset goes through and the logger stays at Info.
TEST_F(LoggerTest, MissingLevelsFileLeavesInfo) {
  Logger& l = New("lib_levels_missing");
  ResetLogPathAndLogLevel((dir_.Path() / "service.log").string(), (dir_.Path() / "nope").string());
  EXPECT_EQ(l.GetLevel(), Level::Info);
}

TEST_F(LoggerTest, WritesToStandardOutputUntilReset) {
#ifdef _WIN32
  GTEST_SKIP() << "the redirect gives descriptor 1 in text mode: the runtime adds CR";
#endif
  Logger& l = New("lib_stdout");
  const auto out = dir_.Path() / "stdout.txt";
  {
    // The inner scope ends the redirect before the file is read, so the output is flushed and
    // failure messages of the checks below go to the real standard output.
    Redirect r(STDOUT_FILENO, out);
    LOG_WARN(l, "before reset");
  }
  EXPECT_THAT(Slurp(out), ::testing::MatchesRegex("time=.* level=warning msg=\"before reset\" .*\n"));
  // Lines on standard output end in a bare LF, unlike those in the log file, which end in CR LF.
  EXPECT_EQ(Slurp(out).find('\r'), std::string::npos);
}

// A tool's shared modules log for the agent's file: on the tool's console
// only warnings and worse, and never on its standard output.
TEST_F(LoggerTest, AToolLogsWarningsAndWorseToStandardErrorOnly) {
  // Made before the switch to tool mode, while the second logger is made after it: the switch has
  // to reach existing loggers and also hold for later ones.
  Logger& before = New("lib_tool_before");
  const auto out = dir_.Path() / "stdout.txt";
  const auto err = dir_.Path() / "stderr.txt";
  {
    Redirect o(STDOUT_FILENO, out);
    Redirect e(STDERR_FILENO, err);
    UseStandardErrorForTool();
    Logger& after = New("lib_tool_after");
    for (Logger* l : {&before, &after}) {
      LOG_INFO(*l, "an info line of {}", l->Component());
      LOG_NOTICE(*l, "a notice of {}", l->Component());
      LOG_WARN(*l, "a warning of {}", l->Component());
      LOG_ERROR(*l, "an error of {}", l->Component());
    }
  }
  EXPECT_EQ(Slurp(out), "");
  const std::string text = Slurp(err);
  for (const char* component : {"lib_tool_before", "lib_tool_after"}) {
    EXPECT_NE(text.find(fmt::format("a warning of {}", component)), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format("an error of {}", component)), std::string::npos) << text;
  }
  EXPECT_EQ(text.find("info line"), std::string::npos) << text;
  EXPECT_EQ(text.find("notice"), std::string::npos) << text;
  // The agent's start still points every logger at its file at info.
  ResetLogPathAndLogLevel((dir_.Path() / "service.log").string(), (dir_.Path() / "nope").string());
  // An info entry, which tool mode suppressed, is written again after the reset.
  LOG_INFO(before, "in the file");
  EXPECT_NE(Slurp(dir_.Path() / "service.log").find("in the file"), std::string::npos);
}

// Log calls from lambdas, inside a free function and a member template.
void logFromLambda(Logger& l) {
  // Inside a lambda __func__ is "operator()", so the macro must find the enclosing function's name
  // by other means, here through two levels of nesting.
  auto inner = [&] { [&] { LOG_WARN(l, "nested"); }(); };
  inner();
}
// Covers a generic lambda in a const member template: class name, template arguments and
// parameters must all be stripped until just Run is left.
struct Holder {
  template <typename T>
  void Run(Logger& l, T) const {
    [&](auto) { LOG_WARN(l, "generic"); }(1);
  }
};

TEST_F(LoggerTest, LambdasCarryTheEnclosingFunctionsName) {
  Logger& l = New("lib_lambda");
  const auto log = dir_.Path() / "service.log";
  ResetLogPathAndLogLevel(log.string(), "");
  logFromLambda(l);
  Holder{}.Run(l, 'x');
  [&] { LOG_WARN(l, "in test"); }();
  const std::string text = Slurp(log);
  // The space after the name is part of the match, so a name with anything appended would fail.
  EXPECT_THAT(text, ::testing::HasSubstr("msg=nested func=logFromLambda "));
  EXPECT_THAT(text, ::testing::HasSubstr("msg=generic func=Run "));
  EXPECT_THAT(text, ::testing::HasSubstr("msg=\"in test\" func=TestBody "));
  EXPECT_EQ(text.find("operator()"), std::string::npos) << text;
}

// The conversion does not look at the preceding byte, so text that already has CR LF comes out as
// CR CR LF.
TEST(CrLf, EveryLineFeedGetsACarriageReturn) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a\nb", "a\r\nb"},
      {"a\r\n", "a\r\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::ToCrLf(c.in), c.want);

  // A long entry is converted whole.
  std::string big(4095, 'x');
  // The two line feeds sit at offsets 4095 and 4096, on either side of a 4096-byte boundary.
  big += "\n\n";
  EXPECT_EQ(internal::ToCrLf(big), std::string(4095, 'x') + "\r\n\r\n");
}

class RotateTest : public LoggerTest {
 protected:
  // Initialised from dir_, which is ready because base class members are constructed first.
  fs::path log_ = dir_.Path() / "service.log";
};

// The size is checked before a write and must exceed the limit. At exactly SINGLE_LOG_SIZE the 6
// bytes of "first\n" are still appended; the next write finds limit + 6, rotates, and starts a new
// file.
TEST_F(RotateTest, RotatesOnlyAboveTheLimit) {
  Put(log_, std::string(SINGLE_LOG_SIZE, 'a'));
  internal::RotateLogWriter w(log_.string());
  ASSERT_TRUE(w.Write("first\n"));
  EXPECT_EQ(fs::file_size(log_), static_cast<uintmax_t>(SINGLE_LOG_SIZE) + 6);
  EXPECT_FALSE(fs::exists(log_.string() + "_1"));

  ASSERT_TRUE(w.Write("second\n"));
  EXPECT_EQ(Slurp(log_), "second\n");
  EXPECT_EQ(fs::file_size(log_.string() + "_1"), static_cast<uintmax_t>(SINGLE_LOG_SIZE) + 6);
  ExpectMode(log_, fs::perms::owner_read | fs::perms::owner_write);
}

// The writer counts what it wrote and asks the file only once that count is
// over the limit: a file cut short meanwhile is not rotated, one that grew is.
TEST_F(RotateTest, CountedSizeIsConfirmedByTheFile) {
  internal::RotateLogWriter w(log_.string());
  ASSERT_TRUE(w.Write(std::string(SINGLE_LOG_SIZE + 1, 'a')));
  // Cuts the file behind the writer's back: its count says limit + 1 while the file holds 0 bytes.
  // The next write must also land at the new end, not at the old offset.
  fs::resize_file(log_, 0);
  ASSERT_TRUE(w.Write("after cut\n"));
  EXPECT_EQ(Slurp(log_), "after cut\n");
  EXPECT_FALSE(fs::exists(log_.string() + "_1"));

  // The file now holds 10 bytes plus the limit, so this time count and file agree and the next
  // write rotates. That gives the limit + 10 bytes expected in _1.
  ASSERT_TRUE(w.Write(std::string(SINGLE_LOG_SIZE, 'b')));
  ASSERT_TRUE(w.Write("rotated\n"));
  EXPECT_EQ(Slurp(log_), "rotated\n");
  EXPECT_EQ(fs::file_size(log_.string() + "_1"), static_cast<uintmax_t>(SINGLE_LOG_SIZE) + 10);
}

// Sixteen rotated files are kept. The full log becomes _1, old1 moves to _2 and so on up to old15
// in _16, while old16 is dropped.
TEST_F(RotateTest, DropsTheOldestAndShiftsTheRest) {
  for (int i = 1; i <= 16; ++i) Put(log_.string() + "_" + std::to_string(i), "old" + std::to_string(i));
  Put(log_, std::string(SINGLE_LOG_SIZE + 1, 'm'));
  internal::RotateLogWriter w(log_.string());
  ASSERT_TRUE(w.Write("new\n"));

  EXPECT_EQ(Slurp(log_), "new\n");
  EXPECT_EQ(fs::file_size(log_.string() + "_1"), static_cast<uintmax_t>(SINGLE_LOG_SIZE) + 1);
  for (int i = 2; i <= 16; ++i) {
    EXPECT_EQ(Slurp(log_.string() + "_" + std::to_string(i)), "old" + std::to_string(i - 1)) << i;
  }
  EXPECT_FALSE(fs::exists(log_.string() + "_17"));
}

// However many rotations follow, the first rotated file that holds this
// run's own entries (its start-up lines) stays as service.log_start; a
// previous run's full file rotated by the first write is not it.
TEST_F(RotateTest, TheRunsFirstFileOutlivesEveryRotation) {
  const std::string start = log_.string() + std::string(internal::kStartSuffix);
  Put(start, "the previous run's start");
  // One byte over the limit, so the first write rotates this file away before the run has written
  // anything of its own.
  Put(log_, std::string(SINGLE_LOG_SIZE + 1, 'p'));
  internal::RotateLogWriter w(log_.string());
  ASSERT_TRUE(w.Write("start-up line\n"));
  EXPECT_EQ(Slurp(start), "the previous run's start");
  const std::string filler(SINGLE_LOG_SIZE + 1, 'f');
  // Each round fills the file past the limit and then rotates it with the next write. Twenty
  // rotations exceed the 16 numbered files, so the start-up line can survive only under the
  // separate start name.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(w.Write(filler));
    ASSERT_TRUE(w.Write("flood\n"));
  }
  EXPECT_EQ(Slurp(start), "start-up line\n" + filler);
  EXPECT_FALSE(fs::exists(log_.string() + "_17"));
  for (int i = 1; i <= 16; ++i) EXPECT_TRUE(fs::exists(log_.string() + "_" + std::to_string(i))) << i;
}

TEST_F(RotateTest, KeepsTheFileOpenAcrossExternalRemoval) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows does not rename a file another handle holds open";
#endif
  internal::RotateLogWriter w(log_.string());
  ASSERT_TRUE(w.Write("one\n"));
  // The writer holds on to its descriptor, and a rename does not affect that, so the second entry
  // follows the file to its new name.
  fs::rename(log_, dir_.Path() / "moved.log");
  ASSERT_TRUE(w.Write("two\n"));
  EXPECT_EQ(Slurp(dir_.Path() / "moved.log"), "one\ntwo\n");
}

TEST_F(RotateTest, OpenFailureGoesToTheStderrFileAndRetries) {
  const auto errFile = dir_.Path() / "stderr.txt";
  const auto saved = dir_.Path() / "saved-fd2";
  // Must come before InitStdErrFile, which repoints descriptor 2: the original has to be saved
  // first.
  Redirect keep(STDERR_FILENO, saved);  // restores descriptor 2 afterwards
  ASSERT_TRUE(InitStdErrFile(errFile.string()));

  const auto missing = dir_.Path() / "nodir" / "service.log";
  internal::RotateLogWriter w(missing.string());
  auto r = w.Write("x\n");
  ASSERT_FALSE(r);
  EXPECT_THAT(Slurp(errFile), ::testing::EndsWith("Failed to open log at '" + missing.string() + "'\r\n"));

  // The writer tries to open the path again on its next write. The entry that failed is not kept
  // for later, which is why the file holds a single "x\n".
  fs::create_directory(dir_.Path() / "nodir");
  EXPECT_TRUE(w.Write("x\n"));
  EXPECT_EQ(Slurp(missing), "x\n");
}

TEST_F(LoggerTest, StderrFileInitAndCapture) {
#ifdef _WIN32
  GTEST_SKIP() << "GoogleTest on Windows has only its simple regular expressions";
#endif
  ScopedTz tz("UTC0");
  const auto errFile = dir_.Path() / "stderr.txt";
  // Existing content must survive, as the file is appended to from one run to the next.
  Put(errFile, "previous run\r\n");
  ::chmod(errFile.string().c_str(), 0600);
  const auto saved = dir_.Path() / "saved-fd2";
  // With an empty umask nothing is masked off, so the 0644 checked below must come from the mode
  // given when the file is created.
  mode_t old = ::umask(0);
  {
    Redirect keep(STDERR_FILENO, saved);
    // A fresh file is created 0644 even with an empty umask.
    const auto fresh = dir_.Path() / "fresh.txt";
    ASSERT_TRUE(InitStdErrFile(fresh.string()));
    ExpectMode(fresh, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                          fs::perms::others_read);

    // A second call moves descriptor 2 on to another file. The note and the raw write below then
    // both end up there, the note with CR LF before and after it.
    ASSERT_TRUE(InitStdErrFile(errFile.string()));
    ASSERT_TRUE(WriteStderrFile("note"));
    ::write(STDERR_FILENO, "raw\n", 4);
  }
  ::umask(old);
  EXPECT_THAT(Slurp(errFile),
              ::testing::MatchesRegex("previous run\r\n\n\nInit at "
                                      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}(\\.[0-9]+)? \\+0000 UTC\n"
                                      "\r\nnote\r\nraw\n"));
  ResetForTest();
  EXPECT_FALSE(WriteStderrFile("closed"));
}

// An error is reported once it is 10 s old and at least a day has passed since the last report;
// both limits are inclusive. In the second half the report is 2 h old, then 23:59:59, then exactly
// 24 h, and only the last allows a new one.
TEST_F(LoggerTest, NeedReportTimeline) {
  core::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
  core::SetClockForTest(&clock);

  EXPECT_FALSE(NeedReport());  // nothing fired
  NotifyErrorFired();
  EXPECT_FALSE(NeedReport());
  clock.Advance(9s);
  NotifyErrorFired();  // a later error keeps the first mark
  EXPECT_FALSE(NeedReport());
  clock.Advance(1s);
  EXPECT_TRUE(NeedReport());

  SetLastErrorSent(core::NowUnix());
  EXPECT_FALSE(NeedReport());  // mark cleared
  clock.Advance(1h);
  NotifyErrorFired();
  clock.Advance(1h);
  EXPECT_FALSE(NeedReport());  // within a day of the last report
  clock.Advance(22h - 1s);
  EXPECT_FALSE(NeedReport());
  clock.Advance(1s);
  EXPECT_TRUE(NeedReport());
}

TEST_F(LoggerTest, ErrorEntriesMarkTheReport) {
  core::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
  core::SetClockForTest(&clock);
  Logger& l = NewWithPath("lib_hook", (dir_.Path() / "hook.log").string());
  ResetLogPathAndLogLevel((dir_.Path() / "service.log").string(), "");
  clock.Advance(1h);

  struct Case {
    Level level;
    bool marks;
  } cases[] = {{Level::Warning, false}, {Level::Info, false}, {Level::Error, true}};
  for (const auto& c : cases) {
    // Clears the mark left by the previous case and moves the last report far into the past, so
    // the one-day limit cannot hide the result.
    SetLastErrorSent(0);
    l.Write(c.level, "m", "f", "x.cpp", 1);
    // Just reaches the 10 s that an error must age before NeedReport returns true.
    clock.Advance(10s);
    EXPECT_EQ(NeedReport(), c.marks) << static_cast<int>(c.level);
  }
}

TEST_F(LoggerTest, FatalEntryExitsWithStatusOne) {
#ifdef _WIN32
  if (core::UnderWine()) GTEST_SKIP() << "not yet understood: under Wine the death test's child log stays empty";
#endif
  const auto log = dir_.Path() / "fatal.log";
  // The statement runs in a child process, so the exit does not end the test run. The parent then
  // reads the file from disk, which shows that the entry was written before the exit.
  EXPECT_EXIT(
      {
        Logger& l = NewWithPath("", log.string());
        ResetLogPathAndLogLevel(log.string(), "");
        LOG_FATAL(l, "cannot create service");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_THAT(Slurp(log), ::testing::HasSubstr("level=fatal msg=\"cannot create service\""));
}

TEST_F(LoggerTest, CollectLogs) {
  std::string service;
  for (int i = 1; i <= 120; ++i) service += "  line " + std::to_string(i) + "\r\n";
  Put(dir_.Path() / "service.log", service);
  // Neither the rotated file nor the subdirectory made below may appear, hence exactly two entries
  // in the result.
  Put(dir_.Path() / "service.log_1", "rotated\n");
  Put(dir_.Path() / "stderr.txt",
      "head\r\ntime=x msg=\">>> [deviceLog] {secret}\"\r\nkeep >>> [other] y\r\n\ttail");
  fs::create_directory(dir_.Path() / "sub");

  auto got = CollectLogs(dir_.Path().string());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  const auto& lines = got->at("service.log");
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_EQ(lines.front(), "line 72");
  EXPECT_EQ(lines[48], "line 120");
  EXPECT_EQ(lines.back(), "");
  EXPECT_EQ(got->at("stderr.txt"),
            (std::vector<std::string>{"head", "[deviceLog] (content)", "keep >>> [other] y", "tail"}));

  // A missing directory is reported as an error, not as an empty collection.
  EXPECT_FALSE(CollectLogs((dir_.Path() / "absent").string()));
}

}  // namespace
}  // namespace logger
