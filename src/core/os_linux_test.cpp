/*
 * Checks the calls of os.h against the running system: a real pipe, zones set through TZ, and the
 * kernel's own host name.
 */
#include "core/os.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "core/text.h"
#include "test_support/test_support.h"

namespace core {
namespace {

// Four times a pipe's buffer: the writes come back short and are resumed.
TEST(WriteAll, ShortWritesResumeAndErrorsNameTheObject) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string big(4 * ::fcntl(fds[1], F_GETPIPE_SZ), 'x');
  std::string got;
  // The writer blocks once the pipe is full, so a second thread has to drain it while WriteAll
  // runs.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  const Status st = WriteAll(fds[1], big, "pipe");
  ::close(fds[1]);
  // The reader's loop ends at end of file, so the write end has to be closed before this join.
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(got.size(), big.size());

  const Status bad = WriteAll(fds[1], "x", "the closed pipe");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "write the closed pipe: Bad file descriptor");
}

// The offset is east of UTC and counts minutes too; the zone name comes along.
TEST(LocalTime, OffsetAndZoneOfTheProcessZone) {
  // TZ counts hours west of UTC, so the minus in XST-5:30 means east: 5 * 3600 + 30 * 60 = 19800.
  const std::pair<const char*, long> zones[] = {{"UTC0", 0}, {"XST-5:30", 19800}, {"YST7", -25200}};
  for (const auto& [tz, offset] : zones) {
    testsupport::ScopedEnv env("TZ", tz);
    ::tzset();
    const std::time_t t = 86400 * 365;
    EXPECT_EQ(LocalOffset(t), offset) << tz;
    const LocalTime l = ToLocal(t);
    EXPECT_EQ(l.gmtoff, offset) << tz;
    EXPECT_EQ(l.zone, std::string(tz).substr(0, 3)) << tz;
    // `t` is midnight UTC, so the local hour follows from the offset alone: -25200 gives (-7 + 24)
    // % 24 = 17.
    EXPECT_EQ(l.tm.tm_hour, static_cast<int>((offset / 3600 + 24) % 24)) << tz;
  }
  ::tzset();
}

TEST(HostName, TheKernelsName) {
  auto name = HostName();
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(*name, Trim(testsupport::Slurp("/proc/sys/kernel/hostname")));
}

}  // namespace
}  // namespace core
