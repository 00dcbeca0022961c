#include "pam/managed_list.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support/test_support.h"

namespace pam {
namespace {

using K = ListAnswer::Kind;
using testsupport::Put;
using testsupport::TempDir;

TEST(FindInManagedList, MatchesWholeLinesByteForByte) {
  TempDir dir;
  const std::string list = dir.File("managed_accounts");
  Put(list, "alice\nsp ace\ncaf\xc3\xa9\nraw\xff\ncr\r\ntab\tx\n\nlast", 0644);
  struct Case {
    std::string user;
    K kind;
  };
  const Case cases[] = {
      {"alice", K::kListed},
      {"sp ace", K::kListed},
      {"caf\xc3\xa9", K::kListed},
      {"raw\xff", K::kListed},
      {"cr\r", K::kListed},
      {"tab\tx", K::kListed},
      // no folding, no trimming, no prefixes
      {"Alice", K::kNotListed},
      {"alic", K::kNotListed},
      {"alice2", K::kNotListed},
      {" alice", K::kNotListed},
      {"cr", K::kNotListed},
      {"cafe", K::kNotListed},
      {"alice\nsp ace", K::kNotListed},
      // an empty line is no name; a last line without its line feed is cut
      {"", K::kNotListed},
      {"last", K::kNotListed},
  };
  for (const auto& c : cases) EXPECT_EQ(FindInManagedList(list, c.user).kind, c.kind) << c.user;
}

TEST(FindInManagedList, AnEmptyListManagesNobody) {
  TempDir dir;
  Put(dir / "list", "", 0644);
  EXPECT_EQ(FindInManagedList(dir.File("list"), "alice").kind, K::kNotListed);
}

// Whatever cannot be trusted or read means "ask the agent", as without a list.
TEST(FindInManagedList, AnUnusableListAsksTheAgent) {
  TempDir dir;
  Put(dir / "ok", "alice\n", 0644);
  Put(dir / "group-writable", "alice\n", 0664);
  Put(dir / "world-writable", "alice\n", 0646);
  std::filesystem::create_directory(dir / "folder");
  Put(dir / "huge", "alice\n", 0644);
  ASSERT_EQ(::truncate(dir.File("huge").c_str(), static_cast<off_t>(kMaxListBytes) + 1), 0);
  Put(dir / "at-the-limit", "alice\n", 0644);
  ASSERT_EQ(::truncate(dir.File("at-the-limit").c_str(), static_cast<off_t>(kMaxListBytes)), 0);

  struct Case {
    std::string file;
    K kind;
  };
  const Case cases[] = {
      {"ok", K::kListed},           {"at-the-limit", K::kListed},  {"missing", K::kUnknown},
      {"group-writable", K::kUnknown}, {"world-writable", K::kUnknown}, {"folder", K::kUnknown},
      {"huge", K::kUnknown},
  };
  for (const auto& c : cases) {
    const ListAnswer a = FindInManagedList(dir.File(c.file), "alice");
    EXPECT_EQ(a.kind, c.kind) << c.file;
    EXPECT_EQ(a.why.empty(), c.kind != K::kUnknown) << c.file << ": " << a.why;
  }
}

TEST(FindInManagedList, AListOfAnotherUserIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  TempDir dir;
  Put(dir / "list", "alice\n", 0644);
  ASSERT_EQ(::chown(dir.File("list").c_str(), 4242, 4242), 0);
  EXPECT_EQ(FindInManagedList(dir.File("list"), "alice").kind, K::kUnknown);
  ASSERT_EQ(::chown(dir.File("list").c_str(), 0, 4242), 0);
  EXPECT_EQ(FindInManagedList(dir.File("list"), "alice").kind, K::kListed);
}

}  // namespace
}  // namespace pam
