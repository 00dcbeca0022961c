// The data folder's list as access entries: which lists are wider than
// SYSTEM and Administrators, and the list the agent writes. Wine keeps no
// access lists on files, so the lists come from descriptors in SDDL.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "core/win32.h"
#include "utils/folder_acl_windows.h"

namespace utils::acl {
namespace {

FolderList parse(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
      << core::LastWinError("ConvertStringSecurityDescriptor", core::Narrow(sddl)).Message();
  auto list = FromDescriptor(sd);
  ::LocalFree(sd);
  EXPECT_TRUE(list.has_value());
  return list.value_or(FolderList{});
}

struct Case {
  const wchar_t* sddl;
  size_t findings;  // what the list grants beyond the data folder's own
};

TEST(DataFolderList, ListsWiderThanSystemAndAdministratorsAreFound) {
  const Case cases[] = {
      // The list the agent and the installer write.
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", 0},
      {L"O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;BA)", 0},
      // A deny entry takes away, never adds.
      {L"O:BAD:P(D;OICI;FA;;;BU)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", 0},
      // ProgramData's own, inherited: users may create files and folders.
      {L"O:SYD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)(A;CIID;DCLCRPCR;;;BU)"
       L"(A;OICIIOID;GA;;;CO)",
       4},
      // Protected, but one entry for the Users group.
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x100004;;;BU)", 1},
      // What its creators get, handed down only.
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)", 1},
      // Everyone, or authenticated users, read only: still more than nothing.
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;WD)(A;OICI;FR;;;AU)", 2},
      // A user who made the folder owns it and may rewrite any list.
      {L"O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", 1},
      // No list at all: everyone has full control.
      {L"O:BAD:NO_ACCESS_CONTROL", 1},
  };
  for (const Case& c : cases) {
    const auto found = Wider(parse(c.sddl));
    std::string text;
    for (const auto& f : found) text += f + "; ";
    EXPECT_EQ(found.size(), c.findings) << core::Narrow(c.sddl) << ": " << text;
  }
}

TEST(DataFolderList, OwnListIsSystemAndAdministratorsHandedDown) {
  const auto entries = DataFolderEntries();
  ASSERT_EQ(entries.size(), 2u);
  for (const Entry& e : entries) {
    EXPECT_TRUE(e.sid == kSystem || e.sid == kAdministrators) << e.sid;
    EXPECT_EQ(e.mask, DWORD(FILE_ALL_ACCESS));
    EXPECT_EQ(e.type, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(e.flags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  }
  // Its entries as the descriptor of a protected folder owned by the
  // Administrators are found narrow, and read back the same.
  FolderList own{kAdministrators, true, false, entries};
  EXPECT_TRUE(Wider(own).empty());
  const auto parsed = parse(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  ASSERT_EQ(parsed.entries.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(parsed.entries[i].sid, entries[i].sid);
    EXPECT_EQ(parsed.entries[i].mask, entries[i].mask);
    EXPECT_EQ(parsed.entries[i].flags, entries[i].flags);
  }
}

}  // namespace
}  // namespace utils::acl
