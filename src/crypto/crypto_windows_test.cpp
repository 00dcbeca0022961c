#include <windows.h>
#include <lmcons.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/win32.h"
#include "crypto/crypto.h"
#include "crypto/protector.h"
#include "test_support/test_support.h"

namespace crypto {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::Put;
using testsupport::Slurp;

class KeysWindows : public testsupport::DataFolderTest {};

TEST_F(KeysWindows, DerivedKey2IsBoundToTheSystemVolumeAndNeverWritten) {
  auto first = GetKey2();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->size(), 16u);
  EXPECT_EQ(*GetKey2(), *first);
  EXPECT_FALSE(std::filesystem::exists(data_ / "k2"));

  // The same sealed private key opens again through the derived key.
  ASSERT_TRUE(SetPrivateKey("MIIEowIBAAKCAQEAexample=="));
  EXPECT_EQ(Slurp(data_ / "private.key").find("example"), std::string::npos);
  EXPECT_EQ(*GetPrivateKey(), "MIIEowIBAAKCAQEAexample==");

  // A stored k2 takes over, so the sealed file no longer opens.
  Put(data_ / "k2", std::string(16, 'k'));
  EXPECT_NE(*GetKey2(), *first);
  EXPECT_FALSE(GetPrivateKey());
}

std::string CurrentUser() {
  wchar_t name[UNLEN + 1];
  DWORD n = UNLEN + 1;
  EXPECT_TRUE(::GetUserNameW(name, &n));
  // On success n counts the terminating zero, so a three-letter name gives 4 and n - 1 leaves the
  // zero out.
  return core::Narrow(std::wstring_view(name, n - 1));
}

TEST_F(KeysWindows, AddCertNeedsTheAccountsEncryptionCertificate) {
  const std::string file = (data_ / "f").string();
  Put(data_ / "f", "x");
  struct Case {
    std::string user, want;
  };
  // The second text stops at the colon because the system's own error text follows, so both are
  // compared as prefixes.
  const Case cases[] = {
      // An account without a certificate in TrustedPeople.
      {CurrentUser(), "Unable to find cert for '" + CurrentUser() + "' (cert not found)"},
      // No such account: the lookup's own error.
      {"no-such-account-7f3a", "Unable to find cert for 'no-such-account-7f3a' (LookupAccountName no-such-account-7f3a: "},
  };
  for (const auto& c : cases) {
    auto st = AddCert(file, c.user);
    ASSERT_FALSE(st) << c.user;
    EXPECT_THAT(st.error().Message(), StartsWith(c.want));
  }
  EXPECT_TRUE(core::Is(AddCert(file, CurrentUser()).error(), ErrCertNotFound()));
}

TEST_F(KeysWindows, ApplyACLResolvesEveryTrusteeByName) {
  const std::string file = (data_ / "shared").string();
  Put(data_ / "shared", "x");
  EXPECT_TRUE(ApplyACL(file, false, true, {GrantName(kGenericRead | kGenericWrite, CurrentUser())}));
  EXPECT_TRUE(ApplyACL(file, true, false, {GrantName(kGenericAll, CurrentUser())}));
  auto unknown = ApplyACL(file, false, true, {GrantName(kGenericRead, "no-such-account-7f3a")});
  ASSERT_FALSE(unknown);
  // An unknown name comes to light in SetEntriesInAcl, where Windows resolves trustee names, and
  // an absent file in GetNamedSecurityInfo, so each message points to its step.
  EXPECT_THAT(unknown.error().Message(), HasSubstr("SetEntriesInAcl"));
  auto missing = ApplyACL((data_ / "absent").string(), false, true, {GrantName(kGenericRead, CurrentUser())});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("GetNamedSecurityInfo"));
}

// The keys of every sign-in connection the server admits (255), the
// master key and the verifier store's key, each with both encoded copies,
// locked at once once the start has reserved room for them: Windows' default
// working-set minimum (50 pages) would refuse the lock after a few dozen.
// Wine sets no working-set quota, so there it shows the reservation succeeds
// and the pages hold their secrets.
TEST(LockedMemoryWindows, EveryConnectionsKeyStaysLockedAtOnce) {
  constexpr size_t kConnections = 255;  // the sign-in server's limit
  constexpr size_t kKeys = kConnections + 2;
  ASSERT_TRUE(ReserveLockedMemory(kKeys));
  std::vector<std::unique_ptr<Protector>> keys;
  std::vector<std::string> texts;
  for (size_t i = 0; i < kKeys; ++i) {
    std::vector<uint8_t> secret(32, static_cast<uint8_t>(i));
    secret[0] = static_cast<uint8_t>(i >> 8);
    auto p = NewProtector(secret);
    ASSERT_TRUE(p) << "key " << i << ": " << p.error().Message();
    auto text = (*p)->NewBase64String();
    ASSERT_TRUE(text) << "key " << i << ": " << text.error().Message();
    auto wide = (*p)->NewBase64UTF16();
    ASSERT_TRUE(wide) << "key " << i << ": " << wide.error().Message();
    EXPECT_EQ(std::u16string(wide->substr(0, text->size())), std::u16string(text->begin(), text->end()));
    texts.emplace_back(*text);
    keys.push_back(std::move(*p));
  }
  // All held: each still gives its own secret and text back.
  for (size_t i = 0; i < kKeys; ++i) {
    std::vector<uint8_t> seen;
    ASSERT_TRUE(keys[i]->Use([&](std::span<const uint8_t> b) { seen.assign(b.begin(), b.end()); }));
    ASSERT_EQ(seen.size(), 32u);
    EXPECT_EQ(seen[0], static_cast<uint8_t>(i >> 8));
    EXPECT_EQ(seen[1], static_cast<uint8_t>(i));
    auto text = keys[i]->NewBase64String();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, texts[i]);
  }
}

}  // namespace
}  // namespace crypto
