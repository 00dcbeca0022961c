// What outsiders' bytes become in a log line, in Outside, the file line and
// the journal line, and the limiter of repeated lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/clock.h"
#include "logger/logger.h"
#include "logger/logger_internal.h"
#include "test_support/test_support.h"

namespace logger {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string FileValue(std::string_view v) {
  std::string out;
  internal::AppendValue(out, v);
  return out;
}

// The message part of the journal line ("<3>lib_x: " and "\n" taken off).
std::string JournalText(std::string_view msg) {
  std::string line = internal::JournalLine(Level::Error, "lib_x", msg);
  EXPECT_THAT(line, StartsWith("<3>lib_x: "));
  EXPECT_THAT(line, EndsWith("\n"));
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  return line.substr(10, line.size() - 11);
}

TEST(Escaping, EachSinkAtItsBoundaries) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string in;
    std::string outside, file, journal;
  } cases[] = {
      {"NUL and a forged priority", "\0<0>TEXT"s, R"(\x00<0>TEXT)", R"("\x00<0>TEXT")", R"(\x00<0>TEXT)"},
      {"CR LF", "a\r\nb", R"(a\x0d\x0ab)", R"("a\r\nb")", R"(a\x0d\x0ab)"},
      {"tab", "a\tb", R"(a\x09b)", R"("a\tb")", R"(a\x09b)"},
      {"ESC sequence", "\x1b[2Jx", R"(\x1b[2Jx)", R"("\x1b[2Jx")", R"(\x1b[2Jx)"},
      {"DEL", "x\x7f", R"(x\x7f)", R"("x\x7f")", R"(x\x7f)"},
      {"C1 CSI (U+009B)", "\xc2\x9b"s + "31m", R"(\xc2\x9b31m)", R"("\xc2\x9b31m")", R"(\xc2\x9b31m)"},
      {"last C1 (U+009F) and first after (U+00A0)", "\xc2\x9f\xc2\xa0", "\\xc2\\x9f\xc2\xa0",
       "\"\\xc2\\x9f\xc2\xa0\"", "\\xc2\\x9f\xc2\xa0"},
      {"lone continuation and 0xFF", "\x80\xff", R"(\x80\xff)", R"("\x80\xff")", R"(\x80\xff)"},
      {"overlong slash (2 bytes)", "\xc0\xaf", R"(\xc0\xaf)", R"("\xc0\xaf")", R"(\xc0\xaf)"},
      {"overlong (3 bytes)", "\xe0\x80\xaf", R"(\xe0\x80\xaf)", R"("\xe0\x80\xaf")", R"(\xe0\x80\xaf)"},
      {"overlong (4 bytes)", "\xf0\x80\x80\xaf", R"(\xf0\x80\x80\xaf)", R"("\xf0\x80\x80\xaf")",
       R"(\xf0\x80\x80\xaf)"},
      {"surrogate U+D800", "\xed\xa0\x80", R"(\xed\xa0\x80)", R"("\xed\xa0\x80")", R"(\xed\xa0\x80)"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)", R"("\xf4\x90\x80\x80")",
       R"(\xf4\x90\x80\x80)"},
      {"sequence cut short by the end", "ab\xe2\x82", R"(ab\xe2\x82)", R"("ab\xe2\x82")", R"(ab\xe2\x82)"},
      {"well-formed text stays", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // Outside marks its own escapes unambiguously; the sinks keep a
      // backslash that Outside already turned into \x5c readable.
      {"backslash", "a\\x00", R"(a\x5cx00)", R"("a\\x00")", R"(a\x00)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outside(c.in), c.outside) << c.what;
    EXPECT_EQ(FileValue(c.in), c.file) << c.what;
    EXPECT_EQ(JournalText(c.in), c.journal) << c.what;
  }
}

// Only printable ASCII: what every byte of a 0..255 ramp must turn into, as
// no well-formed multi-byte sequence occurs in it.
bool PrintableAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

TEST(Escaping, BoundsCutEveryInput) {
  // A sequence cut by the bound is shown as bytes, not half copied.
  EXPECT_EQ(Outside("ab\xc3\xa9", 3), "ab\\xc3... (4 bytes)");
  EXPECT_EQ(Outside("ab\xc3\xa9", 4), "ab\xc3\xa9");

  std::string mib(1 << 20, '\0');
  for (size_t i = 0; i < mib.size(); ++i) mib[i] = static_cast<char>(i & 0xff);

  const std::string outside = Outside(mib);
  EXPECT_THAT(outside, EndsWith("... (1048576 bytes)"));
  EXPECT_LE(outside.size(), 4 * kOutsideMax + 32);
  EXPECT_TRUE(PrintableAscii(outside));

  const std::string entry =
      internal::FormatEntry(std::chrono::system_clock::now(), Level::Error, mib, "f", "a.cpp", 1);
  EXPECT_THAT(entry, HasSubstr("... (1048576 bytes)\" func=f file=\"a.cpp:1\"\n"));
  EXPECT_LE(entry.size(), 4 * internal::kMaxMessage + 200);
  EXPECT_TRUE(PrintableAscii(entry.substr(0, entry.size() - 1)));

  const std::string journal = JournalText(mib);
  EXPECT_THAT(journal, EndsWith("... (1048576 bytes)"));
  EXPECT_LE(journal.size(), internal::kJournalMax + 32);
  EXPECT_TRUE(PrintableAscii(journal));

  // The file's cut never splits a well-formed sequence.
  std::string wide(internal::kMaxMessage - 1, 'a');
  wide += "\xe2\x82\xac tail";
  const std::string cut =
      internal::FormatEntry(std::chrono::system_clock::now(), Level::Info, wide, "f", "a.cpp", 1);
  EXPECT_THAT(cut, HasSubstr("aaa... (" + std::to_string(wide.size()) + " bytes)\""));
}

class RepeatLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override { core::SetClockForTest(&clock_); }
  void TearDown() override { testsupport::ResetProcessState(); }
  core::ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
};

TEST_F(RepeatLimiterTest, OneLinePerIntervalAndKeyWithTheCount) {
  RepeatLimiter limit(10s, 2);
  struct Step {
    std::chrono::seconds advance;
    const char* key;
    std::optional<uint64_t> want;
  } steps[] = {
      {0s, "1000", 0},
      {1s, "1000", std::nullopt},
      {1s, "1000", std::nullopt},
      {0s, "1001", 0},  // another sender has its own interval
      {8s, "1000", 2},  // the interval is over: written with the count
      {1s, "1000", std::nullopt},
      {0s, "1002", 0},             // the table is full: a third key takes the shared slot...
      {0s, "1003", std::nullopt},  // ...which a fourth one shares
      {10s, "1004", 0},            // idle keys make room again
      {0s, "1004", std::nullopt},
      {-60s, "1004", 1},  // a clock set back starts a new interval
  };
  int i = 0;
  for (const auto& s : steps) {
    clock_.Advance(s.advance);
    EXPECT_EQ(limit.Admit(s.key), s.want) << "step " << i << " key " << s.key;
    ++i;
  }
}

TEST_F(RepeatLimiterTest, LimitedLinesCarryTheCountAndSkipTheirArguments) {
  testsupport::TempDir dir{"plenx-repeats"};
  Logger& l = New("lib_repeats");
  ResetLogPathAndLogLevel((dir.Path() / "service.log").string(), "");
  RepeatLimiter limit(60s);
  int formatted = 0;
  auto arg = [&] { return ++formatted; };
  for (int i = 0; i < 5; ++i) LOG_ERROR_LIMITED(limit, "", l, "Fail to parse request {}", arg());
  clock_.Advance(61s);
  LOG_ERROR_LIMITED(limit, "", l, "Fail to parse request {}", arg());
  LOG_DEBUG(l, "not written, not counted");

  EXPECT_EQ(formatted, 2);
  const std::string text = testsupport::Slurp(dir.Path() / "service.log");
  EXPECT_THAT(text, HasSubstr("msg=\"Fail to parse request 1\" "));
  EXPECT_THAT(text, HasSubstr("msg=\"Fail to parse request 2 (4 similar lines suppressed)\" "));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

}  // namespace
}  // namespace logger
