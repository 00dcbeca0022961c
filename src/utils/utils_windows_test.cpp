/*
 * Checks utils on Windows against the real system: the shell's known folder, files on disk, the
 * registry and the data-folder lock. Expected values are asked from Windows itself where they
 * depend on the machine, so no drive or GUID is written into the tests. The file tests stay inside
 * data_, whereas the prefix tests write to the local-machine hive and need the rights to do so.
 * Those prefix tests share one fixed key, so two runs at the same time would disturb each other.
 */
#include <shlobj.h>
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/win32.h"
#include "test_support/test_support.h"
#include "utils/instance.h"
#include "utils/utils.h"

namespace utils {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::DataFolderTest;
using testsupport::ScopedEnv;

// Asks the shell directly, which gives an expected value that does not pass through GetDataFolder.
// The buffer is the caller's to free, so the text is copied out first.
std::string KnownProgramData() {
  PWSTR p = nullptr;
  EXPECT_EQ(::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &p), S_OK);
  std::string out = core::Narrow(p);
  ::CoTaskMemFree(p);
  return out;
}

TEST(DataFolderWindows, UnderTheMachineWideApplicationDataFolderWithBackslashes) {
  // GetDataFolder prefers the variable when it is set, so it has to be unset for the shell lookup
  // to be reached.
  ScopedEnv unset("PROGRAMDATA", std::nullopt);
  const std::string root = KnownProgramData();
  ASSERT_FALSE(root.empty());
  struct Case {
    std::string sub, want;
  };
  // The last case mixes both clean-up rules: ".." cancels "log" and "." vanishes. That works on
  // backslashes because they are turned into slashes before cleaning and back afterwards.
  const Case cases[] = {
      {"", root + "\\Quorith\\PlenxIdentityAgent"},
      {"data/verifier.db", root + "\\Quorith\\PlenxIdentityAgent\\data\\verifier.db"},
      {"log\\..\\data\\.\\x", root + "\\Quorith\\PlenxIdentityAgent\\data\\x"},
  };
  for (const auto& c : cases) {
    auto got = GetDataFolder(c.sub);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.sub;
    EXPECT_EQ(got->find('/'), std::string::npos) << *got;
  }
}

class FilesWindows : public DataFolderTest {};

TEST_F(FilesWindows, RewritesReplaceTheWholeFileAndLeaveNoTemporaryBehind) {
  const std::string p = data_.string() + "\\k\xC3\xA9y";  // UTF-8, not ASCII: wide paths all the way
  ASSERT_TRUE(WriteFile(p, "first, and longer"));
  // Shorter than the first text, so bytes left over from the old content would show.
  ASSERT_TRUE(WriteFile(p, "second"));
  auto got = ReadFileToBytes(p);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "second");
  EXPECT_TRUE(IsFileExist(p));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data_)) ++entries;
  // One entry is the file itself; a temporary left beside it would make two.
  EXPECT_EQ(entries, 1);

  // Bytes stay as written: no CR LF translation by the runtime.
  ASSERT_TRUE(WriteFile(p, std::string("a\nb\0c", 5)));
  // The length keeps the zero byte in the comparison. In text mode the newline would have become
  // CR LF and made six bytes of the five.
  EXPECT_EQ(*ReadFileToBytes(p), std::string("a\nb\0c", 5));
  // Appending opens the same file.
  ASSERT_TRUE(WriteFile(p, "+", kOpenWriteOnly | kOpenAppend));
  // Five bytes from before plus the appended one.
  EXPECT_EQ(ReadFileToBytes(p)->size(), 6u);
}

TEST_F(FilesWindows, FailuresNameTheFile) {
  const std::string missing = (data_ / "no/such/folder/f").string();
  auto w = WriteFile(missing, "x");
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().Message(), HasSubstr("Failed to open file '" + missing + "'"));
  EXPECT_FALSE(ReadFileToBytes(missing));
  EXPECT_FALSE(IsFileExist(missing));
}

TEST_F(FilesWindows, AModeWithoutWriteMakesTheFileReadOnly) {
  const std::string p = (data_ / "ro").string();
  ASSERT_TRUE(WriteFile(p, "x"));
  // 0400 lacks the owner's write bit 0200, the one bit that counts here, so the read-only
  // attribute is set. 0600 has it and clears the attribute again.
  ASSERT_TRUE(SetFilePermForCredProvider(p, 0400));
  EXPECT_NE(::GetFileAttributesW(core::Widen(p).c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  ASSERT_TRUE(SetFilePermForCredProvider(p, 0600));
  EXPECT_EQ(::GetFileAttributesW(core::Widen(p).c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_FALSE(SetFilePermForCredProvider((data_ / "absent").string(), 0600));
}

TEST(MachineGuidWindows, ReadFromTheRegistryInGuidForm) {
  auto guid = GetMachineGuid();
  ASSERT_TRUE(guid) << guid.error().Message();
  // 32 hex digits and 4 hyphens make 36. The assertion also keeps the indexes below within the
  // string.
  ASSERT_EQ(guid->size(), 36u) << *guid;
  for (size_t i : {8, 13, 18, 23}) {
    EXPECT_EQ((*guid)[i], '-') << *guid;
  }
}

// The custom prefix key, written for one test and removed after it.
class CustomPrefixWindows : public DataFolderTest {
 protected:
  static constexpr const wchar_t* kKey = L"SOFTWARE\\Quorith\\PlenxIdentityAgentCustom";
  // Removing the key up front as well covers a key left by an earlier run that died before its
  // destructor.
  CustomPrefixWindows() { Remove(); }
  ~CustomPrefixWindows() override { Remove(); }
  // The result is ignored because the key is often absent. The 64-bit view must match the one used
  // for writing and reading, or a 32-bit build would look elsewhere.
  static void Remove() { ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kKey, KEY_WOW64_64KEY, 0); }
  // Null data creates the key without the value, which is the state where the key is found but the
  // value is not. A failed ASSERT leaves only this function, not the test that called it.
  static void Set(DWORD type, const void* data, DWORD bytes) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                                &key, nullptr),
              ERROR_SUCCESS);
    if (data != nullptr) {
      EXPECT_EQ(::RegSetValueExW(key, L"CustomUUIDPrefix", 0, type, static_cast<const BYTE*>(data), bytes),
                ERROR_SUCCESS);
    }
    ::RegCloseKey(key);
  }
  static void SetText(DWORD type, const std::wstring& v) {
    // The size is in bytes and includes the terminating zero: "plain-" has 6 characters, so 7 * 2
    // = 14.
    Set(type, v.c_str(), static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
  }
};

TEST_F(CustomPrefixWindows, ValuesAndTheirAbsenceFromTheRegistry) {
  CaptureLog();
  ScopedEnv var("PLENX_PREFIX_TEST", "tenant7");
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "");
  EXPECT_THAT(LogText(), HasSubstr("Registry PlenxIdentityAgentCustom does not exists"));

  Set(REG_SZ, nullptr, 0);  // the key alone
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "");
  EXPECT_THAT(LogText(), HasSubstr("Key CustomUUIDPrefix does not exists"));

  SetText(REG_SZ, L"plain-");
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "plain-");
  // The registry read returns the text unexpanded, so the variable is filled in by the prefix code
  // itself.
  SetText(REG_EXPAND_SZ, L"%PLENX_PREFIX_TEST%-");
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "tenant7-");
  // Expansion does not depend on the stored type: plain REG_SZ text is expanded too.
  SetText(REG_SZ, L"%QuorithMachineGuid%");
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), *GetMachineGuid());

  // The reader accepts string types only, so the key opens, the value is refused and the prefix
  // stays empty.
  const DWORD number = 7;
  Set(REG_DWORD, &number, sizeof number);
  EXPECT_EQ(GetCustomBiosUUIDPrefix(), "");
  EXPECT_THAT(LogText(), HasSubstr("reg.GetStringValue failed"));
}

TEST(InstanceLockWindows, TheHolderIsSeenAndItsProcessIdStaysReadable) {
  testsupport::TempDir tmp;
  const std::string folder = (tmp / "pd").string();
  EXPECT_FALSE(IsDataFolderLocked(folder));
  auto first = LockDataFolder(folder);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(IsDataFolderLocked(folder));
  // A second attempt is refused even within the same process, so the holder named in the message
  // is this process.
  auto second = LockDataFolder(folder);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Message(),
              HasSubstr("(process " + std::to_string(::GetCurrentProcessId()) + ")"));
  *first = InstanceLock();
  // Assigning an empty InstanceLock over the held one has released the folder, so it can be locked
  // again.
  EXPECT_FALSE(IsDataFolderLocked(folder));
  EXPECT_TRUE(LockDataFolder(folder));
}

}  // namespace
}  // namespace utils
