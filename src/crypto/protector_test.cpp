/*
 * Checks the Protector through its public calls: refusal of empty input, wiping of the caller's
 * bytes, faults on reads outside a window, the encoded copies and their caching, and replacement
 * while other threads read. Set zeroes its input, so the tests keep a copy or rebuild the same
 * bytes with Pattern to compare against. Read copies the secret out through Use, as the pages
 * cannot be read once the window closes.
 */
#include "crypto/protector.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <thread>
#include <vector>

#include "core/base64.h"

namespace crypto {
namespace {

// Repeatable bytes stepping by 7 modulo 256: seed 1 gives 1, 8, 15, and index 37 wraps from 260 to
// 4. Equal arguments rebuild a secret that Set has wiped.
core::Bytes Pattern(size_t n, uint8_t seed = 1) {
  core::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

core::Bytes Read(Protector& p) {
  core::Bytes out;
  EXPECT_TRUE(p.Use([&](std::span<const uint8_t> s) { out.assign(s.begin(), s.end()); }));
  return out;
}

TEST(ProtectorTest, EmptyInputIsRefusedAndNothingIsHeld) {
  Protector p;
  core::Bytes none;
  auto st = p.Set(none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "alloc without data");
  EXPECT_TRUE(p.IsEmpty());
  auto used = p.Use([](std::span<const uint8_t>) { ADD_FAILURE() << "window opened on nothing"; });
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().Message(), "credential is empty");
  auto text = p.NewBase64String();
  ASSERT_FALSE(text);
  // The inner text comes from newBase64Bytes and the outer from NewBase64String, so this pins the
  // wrapping as well as the cause.
  EXPECT_EQ(text.error().Message(), "failed to new aligned memory (credential is empty)");
}

TEST(ProtectorTest, SetTakesTheBytesAndWipesTheCallersCopy) {
  const core::Bytes secret = Pattern(32);
  core::Bytes input = secret;
  auto p = NewProtector(input);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(input, core::Bytes(32, 0));
  EXPECT_FALSE((*p)->IsEmpty());
  EXPECT_EQ(Read(**p), secret);
}

using ProtectorDeathTest = ::testing::Test;

// The fault ends the child at once: no crash dialog or debugger is started
// for it (Wine starts its debugger, which may hang the test).
void NoFaultReport() {
#ifdef _WIN32
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
#endif
}

TEST_F(ProtectorDeathTest, SecretFaultsOutsideAnAccessWindow) {
  // The threadsafe style starts a new process that runs this test again up to the death statement,
  // so `addr` there belongs to the child's own Protector.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  core::Bytes input = Pattern(16);
  Protector p;
  ASSERT_TRUE(p.Set(input));
  // Volatile, so the otherwise unused loads below are really performed and can fault.
  const volatile uint8_t* addr = p.SecretAddressForTest();
  ASSERT_NE(addr, nullptr);
  EXPECT_DEATH(
      {
        NoFaultReport();
        [[maybe_unused]] uint8_t x = addr[0];
      },
      "");
  // A window opened and closed again leaves the pages unreadable as before.
  (void)Read(p);
  EXPECT_DEATH(
      {
        NoFaultReport();
        [[maybe_unused]] uint8_t x = addr[5];
      },
      "");
}

TEST(ProtectorTest, Base64TextMatchesTheStandardEncoding) {
  // The lengths cover each remainder modulo 3, and so each padding: 1, 4 and 31 end in two '=', 2
  // and 32 in one, 3 and 33 in none.
  for (size_t n : {1u, 2u, 3u, 4u, 31u, 32u, 33u}) {
    SCOPED_TRACE(n);
    const core::Bytes secret = Pattern(n, static_cast<uint8_t>(n));
    core::Bytes input = secret;
    Protector p;
    ASSERT_TRUE(p.Set(input));
    auto text = p.NewBase64String();
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, core::Base64Encode(secret));
    auto wide = p.NewBase64UTF16();
    ASSERT_TRUE(wide) << wide.error().Message();
    ASSERT_EQ(wide->size(), text->size() + 1);
    EXPECT_EQ(wide->back(), u'\0');
    EXPECT_EQ(std::u16string(text->begin(), text->end()), wide->substr(0, text->size()));
    EXPECT_TRUE(p.Destroy());
  }
}

TEST(ProtectorTest, EncodedCopiesAreMadeOnceUntilDestroyed) {
  core::Bytes input = Pattern(32);
  const std::string expected = core::Base64Encode(Pattern(32));
  Protector p;
  ASSERT_TRUE(p.Set(input));
  // Nothing to destroy yet: no error and the secret stays.
  EXPECT_TRUE(p.Destroy());
  EXPECT_FALSE(p.IsEmpty());

  auto first = p.NewBase64String();
  ASSERT_TRUE(first);
  // 32 bytes are ten full groups and one of 2 bytes: 11 * 4 = 44 characters, the last of them
  // padding.
  EXPECT_EQ(first->size(), 44u);
  EXPECT_EQ(first->back(), '=');
  auto again = p.NewBase64String();
  ASSERT_TRUE(again);
  // The same address shows that the cached pages were returned, not a second encoding.
  EXPECT_EQ(again->data(), first->data());

  auto three = Pattern(3);
  Protector small;
  ASSERT_TRUE(small.Set(three));
  auto wide = small.NewBase64UTF16();
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->size(), 5u);
  EXPECT_EQ((*wide)[4], u'\0');

  // Ends the pages behind `first` and `again`; neither view may be read after this.
  ASSERT_TRUE(p.Destroy());
  auto fresh = p.NewBase64String();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, expected);
}

TEST(ProtectorTest, SetAgainReplacesTheSecretAndItsCopies) {
  core::Bytes a = Pattern(8, 10);
  core::Bytes b = Pattern(20, 90);
  const core::Bytes bCopy = b;
  Protector p;
  ASSERT_TRUE(p.Set(a));
  ASSERT_TRUE(p.NewBase64String());
  ASSERT_TRUE(p.Set(b));
  EXPECT_EQ(Read(p), bCopy);
  // The text of the 8-byte secret was cached, so a match here shows that the second Set dropped
  // it.
  auto text = p.NewBase64String();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, core::Base64Encode(bCopy));

  core::Bytes none;
  EXPECT_FALSE(p.Set(none));
  EXPECT_EQ(Read(p), bCopy) << "a refused Set keeps the held secret";

  p.DestroyProtector();
  EXPECT_TRUE(p.IsEmpty());
}

// Readers inside windows while another thread replaces the secret: each read
// must see one whole secret, never a released or half-written one.
TEST(ProtectorTest, WindowsAndReplacementDoNotOverlap) {
  Protector p;
  core::Bytes init(64, 1);
  ASSERT_TRUE(p.Set(init));
  // Both flags are declared before `readers` and so outlive the threads that refer to them.
  std::atomic<bool> torn{false};
  std::atomic<bool> stop{false};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        auto st = p.Use([&](std::span<const uint8_t> s) {
          for (uint8_t v : s)
            if (v != s[0]) torn = true;
        });
        if (!st) torn = true;
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    // Each secret is one value repeated, so bytes mixed from two secrets differ from s[0]. The
    // values run from 2 to 251 and then start again: i = 249 gives 251, i = 250 gives 2.
    core::Bytes next(64, static_cast<uint8_t>(i % 250 + 2));
    ASSERT_TRUE(p.Set(next));
  }
  // Must come before clear(), which joins the threads: their loops watch this flag, not the
  // jthread stop token.
  stop = true;
  readers.clear();
  EXPECT_FALSE(torn);
}

}  // namespace
}  // namespace crypto
