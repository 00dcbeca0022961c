/*
 * Checks that errors keep their text and identity through wrapping, and exercises the cancellable
 * sleep and the wait group with short real-time waits.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "core/cancel.h"
#include "core/wait_group.h"

namespace core {
namespace {

const Error& ErrorNotThere() {
  static const Error e("not there");
  return e;
}

TEST(ErrorTest, WrapKeepsTextAndIdentity) {
  const Error wrapped = Wrapf("Failed to open file '{}' ({})", "/x", ErrorNotThere());
  EXPECT_EQ(wrapped.Message(), "Failed to open file '/x' (not there)");
  EXPECT_TRUE(Is(wrapped, ErrorNotThere()));
  // A second wrap puts the sentinel two causes down, so Is has to walk the chain.
  const Error twice = Wrapf("outer: {}", wrapped);
  EXPECT_TRUE(Is(twice, ErrorNotThere()));

  // Same text is not the same error; %v-style formatting drops the cause.
  EXPECT_FALSE(Is(Error("not there"), ErrorNotThere()));
  EXPECT_FALSE(Is(Errorf("x {}", ErrorNotThere()), ErrorNotThere()));
}

TEST(ErrorTest, SysErrorNamesOperationAndObject) {
  EXPECT_EQ(SysError("open", "/nope", ENOENT).Message(), "open /nope: No such file or directory");
}

TEST(CancelTest, SleepEndsAtOnceOnCancel) {
  std::stop_source src;
  std::jthread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    src.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepFor(src.get_token(), std::chrono::seconds(30)));
  // The 30-second sleep is stopped after about 20 ms; two seconds leaves slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // A default stop_token can never be stopped, so this sleep runs out and returns true.
  EXPECT_TRUE(SleepFor(std::stop_token{}, std::chrono::milliseconds(1)));
}

TEST(WaitGroupTest, WaitForBoundsAndCompletes) {
  WaitGroup wg;
  wg.Add(2);
  // Two counts are open and nothing has called Done, so the wait times out.
  EXPECT_FALSE(wg.WaitFor(std::chrono::milliseconds(10)));
  std::jthread a([&] { wg.Done(); });
  std::jthread b([&] { wg.Done(); });
  wg.Wait();
  EXPECT_TRUE(wg.WaitFor(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace core
