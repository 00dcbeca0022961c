/*
 * Runs the key storage, master key and access-grant calls on Linux against a throwaway tree: a
 * data folder, a fake host with one mounted root volume and a small accounts database. KeysTest
 * builds the tree before each test, and the tests then edit it, swapping the volume, the key 2
 * file or the passwd file, to show which input decides a result. The master key is process-wide,
 * so the steps of its test build on one another. UserEntryPerms reads ACLs back through libacl,
 * not through the code under test.
 */
#include "crypto/crypto.h"

#include <acl/libacl.h>
#include <stdlib.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support/test_support.h"

namespace crypto {
namespace {

namespace fs = std::filesystem;
using testsupport::ModeOf;
using testsupport::Put;
using testsupport::Slurp;

// A data folder, a host root whose "/" is a block device with a file system
// UUID, and an accounts root.
class KeysTest : public testsupport::DataFolderTest {
 protected:
  KeysTest() {
    SetVolume("3f1c9a2e-7b44-4d0a-9e61-0c5d2b8f7a10");
    const fs::path accounts = UseAccountsRoot();
    Put(accounts / "etc/passwd",
        "root:x:0:0:root:/root:/bin/bash\nzezazezuvodezo:x:4321:4321::/nonexistent:/usr/sbin/nologin\n");
    Put(accounts / "etc/group", "root:x:0:\nproxies:x:4400:\n");
  }

  // Rebuilds the fake host from nothing, so a second call acts as a move to another disk. Device
  // 253:1 in the mountinfo line, the /sys/dev/block link and the name vda1 must agree, as they
  // lead from / to the UUID.
  void SetVolume(const std::string& uuid) {
    fs::remove_all(root_ / "host");
    testsupport::HostTree host = UseHostRoot();
    host.Write("/proc/self/mountinfo", "22 1 253:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n");
    host.Dir("/sys/class/block/vda1");
    host.Link("/sys/dev/block/253:1", "../../class/block/vda1");
    host.VolumeUuid(uuid, "vda1");
  }
};

TEST_F(KeysTest, Key2IsTheStoredFileWhenPresent) {
  // The explicit length 16 keeps the leading zero byte; without it the string would end there and
  // be empty.
  const std::string raw = std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\xff", 16);
  Put(data_ / "k2", raw, 0644);
  // Without a volume the derivation would fail: the file alone decides.
  fs::remove_all(root_ / "host");
  auto key = GetKey2();
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(core::AsText(*key), raw);
  EXPECT_EQ(ModeOf(data_ / "k2"), 0600u) << "a raw key file is narrowed to its owner";
}

TEST_F(KeysTest, DerivedKey2IsStableAndBoundToTheVolume) {
  auto first = GetKey2();
  auto second = GetKey2();
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second);
  EXPECT_EQ(first->size(), 16u);
  EXPECT_EQ(*first, *second);
  EXPECT_FALSE(fs::exists(data_ / "k2")) << "the derived key is never written";

  SetVolume("0b6a1e22-9d0c-4f3e-8a71-55c2e9d41b07");
  auto other = GetKey2();
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);

  // With neither a k2 file nor a volume there is no fallback key, only an error.
  fs::remove_all(root_ / "host");
  EXPECT_FALSE(GetKey2());
}

TEST_F(KeysTest, PrivateKeyIsStoredSealedOwnerOnly) {
  Put(data_ / "k2", std::string(16, 'k'));
  const std::string pem = "MIIEowIBAAKCAQEAexampleprivatekeytext==";
  ASSERT_TRUE(SetPrivateKey(pem));
  const std::string onDisk = Slurp(data_ / "private.key");
  // The text is sealed as it stands, not decoded first: 12 nonce bytes, 39 of text and 16 of tag
  // make 67.
  EXPECT_EQ(onDisk.size(), 12 + pem.size() + 16);
  EXPECT_EQ(onDisk.find("example"), std::string::npos);
  EXPECT_EQ(ModeOf(data_ / "private.key"), 0600u);
  auto back = GetPrivateKey();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, pem);

  // An existing, too open file is narrowed when rewritten.
  ::chmod((data_ / "private.key").c_str(), 0644);
  ASSERT_TRUE(SetPrivateKey(pem));
  EXPECT_EQ(ModeOf(data_ / "private.key"), 0600u);

  // Another key 2 (another machine) cannot open it.
  Put(data_ / "k2", std::string(16, 'q'));
  auto wrong = GetPrivateKey();
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Message().starts_with("Failed to decrypt (")) << wrong.error().Message();

  fs::remove(data_ / "private.key");
  EXPECT_FALSE(GetPrivateKey());
}

TEST_F(KeysTest, MasterKeyArrivesWrappedAndUnwrapsOtherKeys) {
  const core::Bytes k2(16, 0x22);
  Put(data_ / "k2", core::AsText(k2));
  const core::Bytes master(16, 0x33);

  // Not base64: refused before anything else, the master key stays empty.
  EXPECT_FALSE(DecryptMasterKey("not base64!"));
  EXPECT_TRUE(MasterProtector().IsEmpty());

  // Without a master key nothing can be unwrapped.
  auto early = MasterDecrypt(core::Bytes(40, 1));
  ASSERT_FALSE(early);
  // Forty bytes are enough for a nonce and tag (28), so the refusal comes from the empty key and
  // not from the input's length.
  EXPECT_TRUE(early.error().Message().starts_with("Failed to new cipher (")) << early.error().Message();

  auto wrapped = Encrypt(master, k2);
  ASSERT_TRUE(wrapped);
  ASSERT_TRUE(DecryptMasterKey(core::Base64Encode(*wrapped)));
  EXPECT_FALSE(MasterProtector().IsEmpty());

  // A wrapped value under another key 2 fails and keeps the held master key.
  auto foreign = Encrypt(core::Bytes(16, 0x44), core::Bytes(16, 0x99));
  auto bad = DecryptMasterKey(core::Base64Encode(*foreign));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("Failed to decrypt ("));

  const core::Bytes randomKey(32, 0x55);
  // Opening a value sealed under `master` after the failed call above proves that the old key is
  // still the one held.
  auto sealedRandom = Encrypt(randomKey, master);
  ASSERT_TRUE(sealedRandom);
  auto prot = MasterDecrypt(*sealedRandom);
  ASSERT_TRUE(prot) << prot.error().Message();
  auto text = (*prot)->NewBase64String();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, core::Base64Encode(randomKey));

  auto tampered = *sealedRandom;
  // The sealed value is 12 + 32 + 16 = 60 bytes, so index 20 falls in the ciphertext (12 to 43);
  // one changed bit there must fail the tag check.
  tampered[20] ^= 0x80;
  auto fail = MasterDecrypt(tampered);
  ASSERT_FALSE(fail);
  EXPECT_TRUE(fail.error().Message().starts_with("Failed to decrypt ("));
}

TEST_F(KeysTest, AddCertNeedsTheServiceAccount) {
  const fs::path file = data_ / "data/verifier.db";
  Put(file, "x");
  EXPECT_TRUE(AddCert(file.string(), "zezazezuvodezo"));

  // Differs only in its first letter: account names are matched by case.
  auto missing = AddCert(file.string(), "Zezazezuvodezo");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Unable to find cert for 'Zezazezuvodezo' (cert not found)");
  EXPECT_TRUE(core::Is(missing.error(), ErrCertNotFound()));

  // A missing passwd file is a different failure from an unknown name and has its own message.
  fs::remove(root_ / "accounts/etc/passwd");
  auto noStore = AddCert(file.string(), "zezazezuvodezo");
  ASSERT_FALSE(noStore);
  EXPECT_TRUE(noStore.error().Message().starts_with("Unable to open cert store (")) << noStore.error().Message();
}

// The permission bits of the named-user entry `uid`, or -1.
int UserEntryPerms(const fs::path& p, acl_type_t type, uid_t uid) {
  // An unreadable ACL and a missing entry both give -1, while 0 means that the entry exists but
  // grants nothing.
  acl_t acl = acl_get_file(p.c_str(), type);
  if (acl == nullptr) return -1;
  int found = -1;
  acl_entry_t e;
  // acl_get_entry returns 1 for an entry, 0 at the end and -1 on error, so testing for 1 stops on
  // both.
  for (int r = acl_get_entry(acl, ACL_FIRST_ENTRY, &e); r == 1; r = acl_get_entry(acl, ACL_NEXT_ENTRY, &e)) {
    acl_tag_t tag;
    acl_get_tag_type(e, &tag);
    if (tag != ACL_USER) continue;
    auto* q = static_cast<uid_t*>(acl_get_qualifier(e));
    if (*q == uid) {
      acl_permset_t ps;
      acl_get_permset(e, &ps);
      // Packs the bits as in a mode digit, so read and write give 4 | 2 = 6. These are the entry's
      // own bits, before the ACL mask limits them.
      found = (acl_get_perm(ps, ACL_READ) ? 4 : 0) | (acl_get_perm(ps, ACL_WRITE) ? 2 : 0) |
              (acl_get_perm(ps, ACL_EXECUTE) ? 1 : 0);
    }
    acl_free(q);
  }
  acl_free(acl);
  return found;
}

TEST_F(KeysTest, ApplyACLGrantsTheNamedAccount) {
  const fs::path file = data_ / "data/verifier.db";
  Put(file, "x", 0640);
  const auto grant = GrantName(kGenericRead | kGenericWrite, "zezazezuvodezo");
  EXPECT_EQ(grant.AccessMode, 1u);
  EXPECT_EQ(grant.Inheritance, 3u);

  ASSERT_TRUE(ApplyACL(file.string(), false, true, {grant}));
  EXPECT_EQ(UserEntryPerms(file, ACL_TYPE_ACCESS, 4321), 6);
  // The owner and group keep what they had; others still get nothing.
  struct stat st {};
  ::stat(file.c_str(), &st);
  // On a file with named entries the group digit of st_mode shows the ACL mask, not the group's
  // rights, so 0707 leaves it out: 0640 keeps only 0600.
  EXPECT_EQ(st.st_mode & 0707, 0600u);
  // Granting again does not add a second entry or widen it.
  ASSERT_TRUE(ApplyACL(file.string(), false, true, {GrantName(kGenericRead, "zezazezuvodezo")}));
  // The new grant is joined to the held one: 4 | 6 is still 6, so a smaller grant takes nothing
  // away.
  EXPECT_EQ(UserEntryPerms(file, ACL_TYPE_ACCESS, 4321), 6);

  // A folder also hands the grant on to files created in it.
  const fs::path dir = data_ / "data";
  ASSERT_TRUE(ApplyACL(dir.string(), false, true, {GrantName(kGenericRead | kGenericExecute, "zezazezuvodezo")}));
  EXPECT_EQ(UserEntryPerms(dir, ACL_TYPE_DEFAULT, 4321), 5);

  // Entries longer than a first read buffer before the account and the group.
  const std::string longGecos(20000, 'g');
  Put(root_ / "accounts/etc/passwd",
      "root:x:0:0::/root:/bin/bash\nwide:x:1200:1200:" + longGecos + ":/home/wide:/bin/sh\n" +
          "zezazezuvodezo:x:4321:4321::/nonexistent:/usr/sbin/nologin\n");
  Put(root_ / "accounts/etc/group", "root:x:0:\nbig:x:4500:" + std::string(20000, 'm') + "\nproxies:x:4400:\n");
  const fs::path other = data_ / "other";
  Put(other, "x", 0600);
  // `proxies` exists only in the group file, so this passes only if the lookup goes on from users
  // to groups.
  ASSERT_TRUE(ApplyACL(other.string(), false, true, {grant, GrantName(kGenericRead, "proxies")}));
  EXPECT_EQ(UserEntryPerms(other, ACL_TYPE_ACCESS, 4321), 6);
  EXPECT_TRUE(AddCert(other.string(), "zezazezuvodezo"));

  auto unknown = ApplyACL(file.string(), false, true, {GrantName(kGenericRead, "nobody-here")});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Message().find("nobody-here"), std::string::npos);
  EXPECT_FALSE(ApplyACL((data_ / "absent").string(), false, true, {grant}));
}

}  // namespace
}  // namespace crypto
